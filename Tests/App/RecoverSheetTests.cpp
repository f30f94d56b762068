#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <unordered_set>

#include <sys/mount.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include "AppTestSupport.h"
#include "SessionFixtures.h"
#include "LoopDisk.h"
#include "SovantaApp/BrowserView/BrowserView.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Models/Destination.h"
#include "SovantaApp/Models/SelectionCount.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/PreviewPane.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "SovantaApp/SovantaApp.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

bool counted(RecoverSheet& sheet) {
    return spinUntil([&] { return sheet.summary().has_value(); });
}

QString pathShown(const RecoverSheet& sheet) { return static_cast<PathLabel*>(sheet.destinationLabel())->fullText(); }

// The notices as they stand: which are shown.
struct Shown {
    bool problem, doubt, warning;
    bool operator==(const Shown&) const = default;
};
Shown shown(const DestinationNotices& notices) {
    return {notices.problemCallout()->isVisibleTo(&notices), notices.confirmBox()->isVisibleTo(&notices),
            notices.warningCallout()->isVisibleTo(&notices)};
}

std::string sha256Of(const fs::path& file) { return sha256Hex(readBytes(file)); }

// The real window with an image file open on its files tab, and the recovery
// sheet its browser's button opens; the folder panel answers with folder.
struct WindowSheet {
    AppModelPtr model;
    std::unique_ptr<MainWindow> window;
    BrowserView* browser = nullptr;
    RecoverSheet* sheet = nullptr;
    std::optional<std::string> folder;
    Replaced<Panels::ChooseFolderFunction> panel{Panels::chooseFolder,
                                                 [this](const Panels::ChooseFolder&) { return folder; }};

    // waitForCount: the sheet has counted the files before the test goes on.
    explicit WindowSheet(const fs::path& image, bool waitForCount = true) {
        AppModel::Services services;
        services.loadDisks = [] { return std::vector<DiskInfo>{}; };
        model = AppModel::make(std::move(services));
        window = std::make_unique<MainWindow>(*model);
        window->show();
        model->openImage(image.string(), SessionTab::files);
        EXPECT_TRUE(spinUntil([&] {
            browser = window->findChild<BrowserView*>();
            return browser && browser->isVisible() && !browser->rows().empty();
        }));
        if (!browser) return;
        browser->recoverButton()->click();
        auto sheets = browser->findChildren<RecoverSheet*>();
        EXPECT_EQ(sheets.size(), 1);
        if (sheets.size() == 1) sheet = sheets.front();
        if (sheet && waitForCount) {
            EXPECT_TRUE(counted(*sheet));
        }
    }
    ~WindowSheet() {
        if (sheet) static_cast<QDialog*>(sheet)->reject();
        drainEvents();
        window.reset();
        for (auto& session : std::vector<SessionPtr>(model->sessions())) model->close(session);
        drainEvents();
    }
    // Chooses the folder through the sheet's button and the panel.
    void choose(const fs::path& chosen) {
        folder = chosen.string();
        sheet->chooseButton()->click();
    }
    // Chooses the folder and starts the recovery into it ("Gendan").
    void recoverInto(const fs::path& chosen) {
        choose(chosen);
        EXPECT_TRUE(sheet->recoverButton()->isEnabled());
        sheet->recoverButton()->click();
    }
};

const std::string onTheSourceText =
    "Mappen ligger på den disk, du gendanner fra. Gendannelse dertil kan overskrive netop de data, du prøver at "
    "redde.";

}  // namespace

TEST(RecoverSheet, SummaryLineAndOutcomes) {
    EXPECT_EQ(Fmt::selection({0, 0, 0}), "0 filer · " + formatBytes(0));
    EXPECT_EQ(Fmt::selection({1234, 5'000'000, 0}), "1.234 filer · " + formatBytes(5'000'000));
    EXPECT_EQ(Fmt::selection({3, 10, 2}), "3 filer · " + formatBytes(10) + " · 2 slettede/fundne");

    struct Case {
        RecoveryResult result;
        Callout::Kind kind;
        std::string title, message;
    };
    RecoveryResult stopped, remarks, sourceGone, done, noFolder;
    stopped.outcome = RecoveryOutcome::cancelled;
    stopped.recovered = 1200;
    stopped.withErrors = 3;
    stopped.failed = 1;
    remarks.outcome = RecoveryOutcome::withRemarks;
    remarks.recovered = 5;
    remarks.failed = 2;
    sourceGone.outcome = RecoveryOutcome::sourceGone;
    sourceGone.recovered = 4;
    sourceGone.failures = {"Kilden svarer ikke længere – gendannelsen blev stoppet."};
    done.recovered = 7;
    done.bytes = 2048;
    noFolder.outcome = RecoveryOutcome::folderNotMade;
    noFolder.failed = 14;
    RecoveryResult unread;
    unread.outcome = RecoveryOutcome::withRemarks;
    unread.recovered = 63;
    unread.foldersNotRead = 1;
    RecoveryResult stoppedEarly = stopped, full = remarks;
    stoppedEarly.notTried = 4000;
    full.outcome = RecoveryOutcome::destinationFull;
    full.recovered = 56;
    full.failed = 1;
    full.notTried = 263;
    RecoveryResult gone = full;
    gone.outcome = RecoveryOutcome::destinationGone;
    // Files left out for room, the run going on with the others.
    full.notTried = 0;
    full.withErrors = 2;
    full.failed = 252;
    full.noRoom = 250;
    for (const Case& c : {
             Case{stopped, Callout::Kind::warning, "Gendannelsen blev stoppet", "1.203 filer nåede at blive gendannet."},
             Case{stoppedEarly, Callout::Kind::warning, "Gendannelsen blev stoppet",
                  "1.203 filer nåede at blive gendannet, 4.000 ikke forsøgt."},
             Case{remarks, Callout::Kind::warning, "Færdig med bemærkninger",
                  "5 filer gendannet uden fejl, 0 med ulæselige sektorer (udfyldt med nuller), 2 mislykkedes."},
             Case{unread, Callout::Kind::warning, "Færdig med bemærkninger",
                  "63 filer gendannet uden fejl, 0 med ulæselige sektorer (udfyldt med nuller), 0 mislykkedes, 1 mappe "
                  "kunne ikke læses."},
             Case{sourceGone, Callout::Kind::danger, "Gendannelsen blev stoppet",
                  "Kilden svarer ikke længere eller er blevet mindre. 4 filer nåede at blive gendannet, 0 mislykkedes, "
                  "0 ikke forsøgt."},
             Case{full, Callout::Kind::danger, "Ikke alle filer fik plads",
                  "56 filer gendannet uden fejl, 2 med ulæselige sektorer (udfyldt med nuller), 250 fik ikke plads på "
                  "destinationen, 2 mislykkedes."},
             Case{gone, Callout::Kind::danger, "Gendannelsen blev stoppet",
                  "Destinationen er ikke længere tilgængelig. 56 filer nåede at blive gendannet, 1 mislykkedes, 263 "
                  "ikke forsøgt."},
             Case{noFolder, Callout::Kind::danger, "Gendannelsen mislykkedes",
                  "Mappen til de gendannede filer kunne ikke oprettes. Ingen filer blev gendannet."},
             Case{done, Callout::Kind::success, "Færdig", "7 filer (" + formatBytes(2048) + ") er gendannet."},
         }) {
        auto outcome = RecoverSheet::outcome(c.result);
        EXPECT_EQ(outcome.kind, static_cast<int>(c.kind)) << c.title;
        EXPECT_EQ(outcome.title, c.title);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// Every file counts once, however often the nodes reach it; folders do not
// count; what is not existing counts as lost.
TEST(RecoverSheet, CountsWhatTheNodesHoldOnce) {
    auto session = scannedSession("fat16");
    ASSERT_EQ(session->volumes().size(), 1u);
    auto root = session->volumes()[0]->root;
    int64_t files = 0, lost = 0;
    uint64_t bytes = 0;
    for (auto& row : readManifest("fat16")) {
        if (row.isFolder()) continue;
        files += 1;
        bytes += std::stoull(row.size);
        if (row.status != "existing") lost += 1;
    }
    auto byPath = nodesByPath(root);
    ASSERT_TRUE(byPath.count("Dokumenter/Opskrifter/"));
    ASSERT_TRUE(byPath.count("Dokumenter/Opskrifter/Rødgrød med fløde.txt"));
    std::vector<FileNodePtr> overlapping = {byPath["Dokumenter/Opskrifter/Rødgrød med fløde.txt"], root,
                                            byPath["Dokumenter/Opskrifter/"], byPath["Dokumenter/"]};
    RecoverSheet sheet(session, overlapping, "fat16", nullptr);
    EXPECT_EQ(sheet.summaryLabel()->text(), "Tæller filer …");
    ASSERT_TRUE(counted(sheet));
    EXPECT_EQ(*sheet.summary(), (RecoverSheet::Summary{files, bytes, lost}));
    EXPECT_EQ(sheet.summaryLabel()->text().toStdString(), Fmt::selection(*sheet.summary()));

    // Empty folders only: nothing to count, and nothing lost to mention.
    RecoverSheet empty(session, {FileNode::make("a", true), FileNode::make("b", true)}, "x", nullptr);
    ASSERT_TRUE(counted(empty));
    EXPECT_EQ(empty.summaryLabel()->text().toStdString(), "0 filer · " + formatBytes(0));
}

TEST(RecoverSheet, SetupBeforeAnyChoice) {
    auto session = scannedSession("fat12");
    RecoverSheet sheet(session, {session->volumes()[0]->root}, "Mit/kort:", nullptr);
    EXPECT_EQ(sheet.page(), 0);
    EXPECT_EQ(pathShown(sheet), "Ingen mappe valgt");
    EXPECT_FALSE(sheet.recoverButton()->isEnabled());
    EXPECT_TRUE(sheet.recoverButton()->isDefault());
    EXPECT_TRUE(sheet.keepFoldersBox()->isChecked());
    EXPECT_TRUE(sheet.restoreDatesBox()->isChecked());
    EXPECT_TRUE(sheet.writeReportBox()->isChecked());
    EXPECT_EQ(sheet.noteLabel()->text().toStdString(),
              "Filerne lægges i en ny mappe med navnet \"" + RecoveryEngine::sanitize("Mit/kort:") +
                  "\". Eksisterende filer overskrives aldrig.");
    EXPECT_EQ(shown(*sheet.notices()), (Shown{false, false, false}));
    sheet.writeReportBox()->click();
    EXPECT_FALSE(sheet.options().writeReport);
}

// The free space only warns, once the count is known; a capacity equal to
// the total is enough; a lookup that fails says nothing. A cancelled panel
// changes nothing, and a new choice clears the notices of the last.
TEST(RecoverSheet, ChoosingAFolderWarnsOfTooLittleSpace) {
    auto session = scannedSession("fat16");
    TempDir out;
    std::optional<int64_t> free = 0;
    Replaced<Destination::FreeSpaceFunction> space(Destination::freeSpace,
                                                   [&](const fs::path&) { return free; });
    std::optional<std::string> answer = out.path().string();
    Panels::ChooseFolder asked;
    Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder, [&](const Panels::ChooseFolder& request) {
        asked = request;
        return answer;
    });

    RecoverSheet sheet(session, {session->volumes()[0]->root}, "fat16", nullptr);
    // Chosen while the count still runs: no warning, and the start is open.
    sheet.chooseButton()->click();
    ASSERT_FALSE(sheet.summary());
    EXPECT_EQ(asked.title, "Vælg hvor filerne skal gemmes");
    EXPECT_EQ(asked.confirm, "Vælg");
    EXPECT_EQ(pathShown(sheet), QString::fromStdString(out.path().string()));
    EXPECT_FALSE(sheet.notices()->hasWarning());
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());

    ASSERT_TRUE(counted(sheet));
    const uint64_t total = sheet.summary()->bytes;
    ASSERT_GT(total, 0u);
    struct Case {
        std::optional<int64_t> free;
        bool warns;
    };
    for (auto c : {Case{0, true}, Case{int64_t(total) - 1, true}, Case{int64_t(total), false},
                   Case{std::nullopt, false}, Case{-1, false}}) {
        free = c.free;
        sheet.chooseButton()->click();
        EXPECT_EQ(sheet.notices()->hasWarning(), c.warns) << (c.free ? *c.free : -2);
        EXPECT_TRUE(sheet.recoverButton()->isEnabled());
    }
    free = 0;
    sheet.chooseButton()->click();
    EXPECT_EQ(*sheet.notices()->warning(), "Der er kun " + formatBytes(0) + " ledig plads, men filerne fylder " +
                                               formatBytes(total) + ".");
    EXPECT_EQ(shown(*sheet.notices()), (Shown{false, false, true}));
    answer.reset();
    sheet.chooseButton()->click();
    EXPECT_TRUE(sheet.notices()->hasWarning());
    EXPECT_EQ(pathShown(sheet), QString::fromStdString(out.path().string()));
}

// Through the sheet as a user goes: the folder, "Gendan", the progress, the
// result with its folder shown on request; the files are those of the disk.
TEST(RecoverSheet, RecoversFilesByteForByteWithTheReport) {
    auto session = scannedSession("fat16");
    TempDir out;
    Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder,
                                                 [&](const Panels::ChooseFolder&) { return out.path().string(); });
    std::vector<std::string> revealed;
    Replaced<Panels::ShowInFileManagerFunction> reveal(Panels::showInFileManager,
                                                       [&](const std::string& path) { revealed.push_back(path); });

    auto* sheet = new RecoverSheet(session, session->volumes()[0]->root->children(), "fat16", nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<RecoverSheet> alive(sheet);
    sheet->open();
    sheet->chooseButton()->click();
    {
        // Held before it copies, so that it is still running for Escape.
        BackgroundHold hold;
        sheet->recoverButton()->click();
        EXPECT_EQ(sheet->page(), 1);
        EXPECT_TRUE(sheet->stopButton()->isVisible());
        // Escape does not close a running recovery.
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_TRUE(sheet->job()->running());
    }
    ASSERT_TRUE(spinUntil([&] { return sheet->page() == 2; }));

    const RecoveryResult& result = *sheet->job()->result();
    ASSERT_TRUE(result.folder);
    EXPECT_EQ(result.folder->parent_path(), out.path());
    EXPECT_EQ(sheet->outcomeCallout()->titleLabel()->text(), "Færdig");
    EXPECT_EQ(sheet->outcomeCallout()->messageLabel()->text().toStdString(),
              RecoverSheet::outcome(result).message);
    EXPECT_EQ(sheet->failureArea(), nullptr);
    int checked = 0;
    for (auto& row : readManifest("fat16")) {
        if (row.isFolder() || row.status != "existing" || row.sha256 == "-") continue;
        fs::path file = *result.folder / fs::u8path(row.path);
        ASSERT_TRUE(fs::exists(file)) << row.path;
        EXPECT_EQ(sha256Of(file), row.sha256) << row.path;
        ++checked;
    }
    EXPECT_GT(checked, 20);
    EXPECT_TRUE(fs::exists(*result.folder / "Gendannelsesrapport.csv"));

    ASSERT_NE(sheet->revealButton(), nullptr);
    sheet->revealButton()->click();
    EXPECT_EQ(revealed, std::vector<std::string>{result.folder->string()});
    EXPECT_TRUE(sheet->closeButton()->isDefault());
    sheet->closeButton()->click();
    EXPECT_TRUE(spinUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return alive.isNull();
        }));
}

// Return starts only once a folder is chosen, and closes the result; Escape
// closes the setup. A folder that cannot be made gives a result without a
// folder: its failure is listed and "Luk" stands alone.
TEST(RecoverSheet, KeysAndAResultWithoutAFolder) {
    auto session = scannedSession("fat12");
    TempDir out;
    writeFile(out.file("fil"), Bytes(1, 'x'));

    RecoverSheet sheet(session, {session->volumes()[0]->root}, "fat12", nullptr);
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(sheet.page(), 0);
    EXPECT_FALSE(sheet.job()->running());
    EXPECT_TRUE(sheet.isVisible());

    // Below a file: no folder can be made there.
    sheet.validate(out.path() / "fil" / "ud");
    ASSERT_TRUE(sheet.recoverButton()->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_FALSE(result.folder);
    EXPECT_GT(result.failed, 0);
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Gendannelsen mislykkedes");
    ASSERT_EQ(sheet.failureLabels().size(), 1u);
    EXPECT_EQ(sheet.failureLabels()[0]->text().toStdString(), result.failures[0]);
    EXPECT_EQ(sheet.revealButton(), nullptr);
    ASSERT_NE(sheet.closeButton(), nullptr);
    EXPECT_TRUE(sheet.closeButton()->isVisible());
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);

    RecoverSheet other(session, {session->volumes()[0]->root}, "fat12", nullptr);
    other.show();
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_FALSE(other.isVisible());
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

// "Stop" while the recovery is held inside its first file: that file is
// finished, and no other is started.
TEST(RecoverSheet, StopShowsHowFarItCame) {
    auto session = scannedSession("fat16");
    TempDir out;
    RecoveryHold hold;
    RecoverSheet sheet(session, {session->volumes()[0]->root}, "fat16", nullptr);
    ASSERT_TRUE(counted(sheet));
    const int64_t files = sheet.summary()->files;
    ASSERT_GT(files, 1);
    sheet.validate(out.path());
    sheet.recoverButton()->click();
    ASSERT_TRUE(spinUntil([&] { return hold.held(); }));
    sheet.stopButton()->click();
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_EQ(result.outcome, RecoveryOutcome::cancelled);
    EXPECT_EQ(result.recovered + result.withErrors, 1);
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Gendannelsen blev stoppet");
    // Every file after the first was never started.
    EXPECT_EQ(result.notTried, files - 1);
    EXPECT_EQ(sheet.outcomeCallout()->messageLabel()->text().toStdString(),
              "1 filer nåede at blive gendannet, " + Fmt::number(files - 1) + " ikke forsøgt.");
}

// A destination too small for the files, chosen in the window: each file
// that does not fit is left out and the run goes on with the others; the
// sheet says that not every file fitted, never that it is done.
// The folder panel that "Vælg …" opens in the window: a folder's type reads
// "Mappe", and the date column holds a whole date, at the panel's own size.
TEST(RecoverSheet, TheFolderPanelIsDanishAndShowsWholeDates) {
    TempDir dir;
    fs::create_directory(dir.path() / "Billeder");
    WindowSheet w(fixtureImage("fat16"));
    ASSERT_NE(w.sheet, nullptr);
    Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder, Panels::systemChooseFolder);
    // The panel runs its own loop: the test looks at it from a timer, once
    // the folder's row has come, and then closes it.
    std::optional<QString> type, date;
    int dateRoom = 0, dateWidth = 0;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        const QString folder = QString::fromStdString(dir.path().string());
        if (!view || dialog->directory().absolutePath() != folder) {
            dialog->setDirectory(folder);
            return;
        }
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex name = view->model()->index(row, 0, root);
            if (name.data().toString() != QStringLiteral("Billeder")) continue;
            type = view->model()->index(row, 2, root).data().toString();
            const QModelIndex modified = view->model()->index(row, 3, root);
            date = modified.data().toString();
            const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
            dateRoom = view->visualRect(modified).width() - 2 * margin;
            dateWidth = view->fontMetrics().horizontalAdvance(*date);
            look.stop();
            dialog->reject();
            return;
        }
    });
    look.start(10);
    w.sheet->chooseButton()->click();
    look.stop();
    ASSERT_TRUE(type && date);
    EXPECT_EQ(type->toStdString(), "Mappe");
    // The system's date format, as the program makes it: Danish, the year whole.
    EXPECT_TRUE(date->contains(QString::number(QDate::currentDate().year()))) << date->toStdString();
    EXPECT_GE(dateRoom, dateWidth) << date->toStdString();
}

TEST(RecoverSheet, AFullDestinationInTheWindowSaysWhatDidNotFit) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir dir;
    const fs::path image = dir.path() / "kilde.img";
    fs::copy_file(fixtureImage("fat16"), image);
    TmpfsMount small(dir.path() / "lille", "size=128k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    WindowSheet w(image);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;
    w.recoverInto(small.path());
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_EQ(result.outcome, RecoveryOutcome::destinationFull);
    EXPECT_GT(result.noRoom, 0);
    EXPECT_EQ(result.failed, result.noRoom);
    EXPECT_EQ(result.notTried, 0);
    EXPECT_EQ(sheet.summary()->files, result.recovered + result.withErrors + result.failed);
    EXPECT_TRUE(sheet.outcomeCallout()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Ikke alle filer fik plads");
    EXPECT_EQ(sheet.outcomeCallout()->messageLabel()->text().toStdString(),
              Fmt::number(result.recovered) + " filer gendannet uden fejl, 0 med ulæselige sektorer (udfyldt med "
                                              "nuller), " +
                  Fmt::number(result.noRoom) + " fik ikke plads på destinationen, 0 mislykkedes.");
}

// Another program fills the destination while the run is held in its first
// file: the files after it (300 of them) are left out, and the last rows of
// the report cannot be written. The window says so in a notice of its own
// under the outcome, not only somewhere among the failure lines.
TEST(RecoverSheet, AReportThatIsNotWholeIsSaidInTheWindow) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir dir;
    const fs::path image = dir.path() / "kilde.img";
    fs::copy_file(fixtureImage("fat16_forged_sizes"), image);
    TmpfsMount small(dir.path() / "lille", "size=16m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    RecoveryHold hold;
    WindowSheet w(image);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;
    w.recoverInto(small.path());
    ASSERT_TRUE(spinUntil([&] { return hold.held(); }));
    fillUp(small.path() / "fylder");
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_GT(result.noRoom, 0);
    ASSERT_TRUE(result.reportFailure);
    EXPECT_TRUE(result.reportFailure->starts_with("Rapporten Gendannelsesrapport.csv er ufuldstændig: "))
        << *result.reportFailure;
    Callout* notice = sheet.reportCallout();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisibleTo(&sheet));
    EXPECT_EQ(notice->kind(), Callout::Kind::danger);
    EXPECT_EQ(notice->messageLabel()->text().toStdString(), *result.reportFailure);
    ASSERT_NE(sheet.failureArea(), nullptr);
    EXPECT_FALSE(sheet.failureArea()->isAncestorOf(notice));
}

// A read-only destination chosen in the window: the recovery fails, and its
// failure line gives the system's reason in Danish, as the rest of the sheet.
TEST(RecoverSheet, AReadOnlyDestinationFailsWithTheReasonInDanish) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir dir;
    const fs::path image = dir.path() / "kilde.img";
    fs::copy_file(fixtureImage("fat12"), image);
    const fs::path readOnly = dir.path() / "skrivebeskyttet";
    fs::create_directory(readOnly);
    if (::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    WindowSheet w(image);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;
    w.recoverInto(readOnly);
    const bool ended = spinUntil([&] { return sheet.page() == 2; });
    ::umount2(readOnly.c_str(), MNT_DETACH);
    ASSERT_TRUE(ended);
    EXPECT_EQ(sheet.job()->result()->outcome, RecoveryOutcome::folderNotMade);
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Gendannelsen mislykkedes");
    auto labels = sheet.failureLabels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels.front()->text().toStdString(),
              "Kunne ikke oprette mappen " + (readOnly / "SOMMERHUS (FAT12)").string() + ": Drevet er skrivebeskyttet");
}

// A destination unmounted under the run, held in its first file: the sheet
// says the recovery was stopped and why, not that it is done with remarks.
TEST(RecoverSheet, ADestinationThatGoesAwayFailsTheRecovery) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    auto session = scannedSession("fat16");
    TempDir out;
    const fs::path mount = out.path() / "ud";
    fs::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    RecoveryHold hold;
    RecoverSheet sheet(session, {session->volumes()[0]->root}, "fat16", nullptr);
    ASSERT_TRUE(counted(sheet));
    const int64_t files = sheet.summary()->files;
    ASSERT_GT(files, 2);
    sheet.validate(mount);
    sheet.recoverButton()->click();
    ASSERT_TRUE(spinUntil([&] { return hold.held(); }));
    ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0);
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_EQ(result.recovered + result.withErrors, 0);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.notTried, files - 1);
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Gendannelsen blev stoppet");
    EXPECT_EQ(sheet.outcomeCallout()->messageLabel()->text().toStdString(),
              "Destinationen er ikke længere tilgængelig. 0 filer nåede at blive gendannet, 1 mislykkedes, " +
                  Fmt::number(files - 1) + " ikke forsøgt.");
}

// An error of the program (memory that ran out) in the recovery's plan, or in
// the copy of its second file, in the window: the sheet says that the
// recovery was stopped and why, in Danish, and the window lives on. A copy
// stopped so keeps its whole first file and the report that names it, and
// leaves no unfinished file.
TEST(RecoverSheet, AnErrorOfTheProgramStopsTheRecoveryWithItsReason) {
    const std::string line = "Gendannelsen blev stoppet af en fejl i programmet: Der var ikke hukommelse nok.";
    for (const bool inPlan : {true, false}) {
        SCOPED_TRACE(inPlan ? "plan" : "copy");
        TempDir dir;
        const fs::path image = dir.path() / "kilde.img";
        fs::copy_file(fixtureImage("fat16"), image);
        const fs::path out = dir.path() / "ud";
        fs::create_directory(out);
        WindowSheet w(image);
        ASSERT_NE(w.sheet, nullptr);
        RecoverSheet& sheet = *w.sheet;
        const int64_t files = sheet.summary()->files;
        ASSERT_GT(files, 2);
        w.choose(out);
        Replaced<std::function<void(const RecoveryPlan&)>> planned(
            RecoveryEngine::planned, [inPlan](const RecoveryPlan&) {
                if (inPlan) throw std::bad_alloc();
            });
        Replaced<std::function<void(const RecoveryProgress&)>> afterPiece(
            RecoveryEngine::afterPiece, [inPlan](const RecoveryProgress& progress) {
                if (!inPlan && progress.filesDone == 1) throw std::bad_alloc();
            });
        sheet.recoverButton()->click();
        ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));

        EXPECT_TRUE(w.window->isVisible());
        EXPECT_TRUE(sheet.isVisible());
        const RecoveryResult& result = *sheet.job()->result();
        EXPECT_EQ(result.outcome, RecoveryOutcome::programError);
        ASSERT_FALSE(result.failures.empty());
        EXPECT_EQ(result.failures.back(), line);
        auto labels = sheet.failureLabels();
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(labels.back()->text().toStdString(), line);
        EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Gendannelsen blev stoppet");
        EXPECT_EQ(sheet.outcomeCallout()->messageLabel()->text().toStdString(),
                  "En fejl i programmet stoppede den." +
                      std::string(inPlan ? " 0 filer nåede at blive gendannet, 0 mislykkedes, 0 ikke forsøgt."
                                         : " 1 filer nåede at blive gendannet, 1 mislykkedes, " +
                                               Fmt::number(files - 2) + " ikke forsøgt."));
        if (inPlan) {
            EXPECT_FALSE(result.folder);
            EXPECT_TRUE(fs::is_empty(out));
            continue;
        }
        ASSERT_TRUE(result.folder);
        EXPECT_EQ(result.recovered, 1);
        EXPECT_EQ(result.failed, 1);
        EXPECT_EQ(result.notTried, files - 2);
        // The whole file, the report with its row, and nothing else.
        fs::path whole;
        for (auto& entry : fs::recursive_directory_iterator(*result.folder)) {
            EXPECT_EQ(entry.path().string().find(".ufærdig"), std::string::npos) << entry.path();
            if (entry.is_regular_file() && entry.path().filename() != "Gendannelsesrapport.csv") whole = entry.path();
        }
        ASSERT_FALSE(whole.empty());
        const std::string report = readText(*result.folder / "Gendannelsesrapport.csv");
        const std::string relative = fs::relative(whole, *result.folder).string();
        EXPECT_NE(report.find(relative + ";"), std::string::npos) << report;
        EXPECT_NE(report.find(";OK;"), std::string::npos) << report;
        bool matched = false;
        for (auto& row : readManifest("fat16"))
            if (row.path == relative) matched = sha256Of(whole) == row.sha256;
        EXPECT_TRUE(matched) << relative;
    }
}

// Counts that fail by an error of the program, in the browser and in the
// sheet: each says so in Danish, where its figure would be, and the sheet
// still recovers the files whole and closes; the window lives on.
TEST(RecoverSheet, ACountThatFailsSaysSoAndTheSheetGoesOn) {
    const std::string failed = "Filerne kunne ikke tælles: Der opstod en fejl i programmet.";
    TempDir dir;
    const fs::path out = dir.path() / "ud";
    fs::create_directory(out);
    Replaced<std::function<void()>> failing(SelectionCount::begins, [] { (void)std::vector<int>().at(1); });
    WindowSheet w(fixtureImage("fat16"), false);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;
    ASSERT_TRUE(spinUntil([&] { return sheet.summaryLabel()->text() != "Tæller filer …"; }));
    EXPECT_EQ(sheet.summaryLabel()->text().toStdString(), failed);
    EXPECT_FALSE(sheet.summary());
    w.recoverInto(out);
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    EXPECT_NE(result.outcome, RecoveryOutcome::programError);
    ASSERT_TRUE(result.folder);
    for (auto& row : readManifest("fat16")) {
        if (row.status != "existing" || row.sha256 == "-") continue;
        const fs::path copy = *result.folder / row.path;
        ASSERT_TRUE(fs::exists(copy)) << row.path;
        EXPECT_EQ(sha256Of(copy), row.sha256) << row.path;
    }
    sheet.closeButton()->click();
    ASSERT_TRUE(spinUntil([&] { return w.browser->findChildren<RecoverSheet*>().empty(); }));
    w.sheet = nullptr;

    // The browser's count of a selection with a folder in it.
    std::unordered_set<int64_t> ids;
    for (auto& node : w.browser->rows())
        if (node->name == "Dokumenter" || node->name == "Æbleskiver opskrift.txt") ids.insert(node->id);
    ASSERT_EQ(ids.size(), 2u);
    w.browser->setSelection(ids);
    ASSERT_TRUE(spinUntil([&] { return w.browser->statusTexts().contains("2 markeret · kunne ikke tælles"); }))
        << w.browser->statusTexts().join(" | ").toStdString();
    EXPECT_EQ(w.browser->previewPane()->severalBytes()->text().toStdString(), failed);
    EXPECT_TRUE(w.window->isVisible());
}

// A device source: a folder on its disk is refused; a folder whose disk
// cannot be told must be confirmed; a folder in memory is not on it.
TEST(RecoverSheet, RefusesTheSourceDiskAndAsksWhenItCannotTell) {
    if (!isRoot()) GTEST_SKIP() << "needs root for loop devices";
    ScratchDisks disks;
    ASSERT_TRUE(disks.ready());
    const ScratchDisk &source = disks.disk, &lost = disks.lost;
    fs::create_directories(source.mountPoint() / "ud");
    fs::create_directories(lost.mountPoint() / "ud");
    auto device = SourceOpener::openDevice(source.name(), source.name());
    ASSERT_TRUE(device);
    auto session = Session::make(device, source.name());
    Replaced<Destination::FreeSpaceFunction> space(Destination::freeSpace,
                                                   [&](const fs::path&) { return std::optional<int64_t>(0); });
    RecoverSheet sheet(session, {FileNode::make("a.txt", false, 10)}, "x", nullptr);
    ASSERT_TRUE(counted(sheet));

    sheet.validate(source.mountPoint() / "ud");
    EXPECT_EQ(shown(*sheet.notices()), (Shown{true, false, false}));
    EXPECT_EQ(sheet.notices()->problemCallout()->titleLabel()->text(), "Vælg en anden placering");
    EXPECT_EQ(*sheet.notices()->problem(),
              "Mappen ligger på den disk, du gendanner fra. Gendannelse dertil kan overskrive netop de data, du "
              "prøver at redde.");
    EXPECT_FALSE(sheet.recoverButton()->isEnabled());

    sheet.validate(lost.mountPoint() / "ud");
    EXPECT_EQ(shown(*sheet.notices()), (Shown{false, true, true}));
    EXPECT_FALSE(sheet.recoverButton()->isEnabled());
    sheet.notices()->confirmBox()->click();
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());

    // In memory: on no disk at all.
    sheet.validate("/dev/shm");
    EXPECT_EQ(shown(*sheet.notices()), (Shown{false, false, true}));
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());
}

// An image file is never on the folder's disk, unless the folder lies on a
// device that the image file itself backs: writing there writes into it. A
// folder on a disk that cannot be told must be confirmed.
TEST(RecoverSheet, ImageSourceIsRefusedOnlyInsideItself) {
    if (!isRoot()) GTEST_SKIP() << "needs root for loop devices";
    ScratchDisks disks;
    ASSERT_TRUE(disks.ready());
    const ScratchDisk &inside = disks.disk, &lost = disks.lost;
    auto image = SourceOpener::openImage(inside.backing().string());
    ASSERT_TRUE(image);
    auto session = Session::make(image, "disk.img");
    RecoverSheet sheet(session, {}, "x", nullptr);
    sheet.validate(inside.mountPoint());
    EXPECT_TRUE(sheet.notices()->hasProblem());
    // A disk that cannot be told may be the one the image file lies on.
    sheet.validate(lost.mountPoint());
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_TRUE(sheet.notices()->hasDoubt());
    EXPECT_FALSE(sheet.recoverButton()->isEnabled());
    sheet.validate(inside.backing().parent_path());
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());
}

// Files that cannot be written (nothing tells where their bytes lie) each
// fail with a line of their own; the first 200 lines are listed, in a
// scrolling area no higher than 120.
TEST(RecoverSheet, ListsTheFirstFailuresInAShortScrollingArea) {
    auto session = scannedSession("fat12");
    TempDir out;
    std::vector<FileNodePtr> nodes;
    for (int i = 0; i < 600; ++i) nodes.push_back(FileNode::make("x" + std::to_string(i), false, 1));
    RecoverSheet sheet(session, nodes, "fat12", nullptr);
    sheet.show();
    sheet.validate(out.path());
    sheet.recoverButton()->click();
    ASSERT_TRUE(spinUntil([&] { return sheet.page() == 2; }));
    const RecoveryResult& result = *sheet.job()->result();
    ASSERT_GT(result.failures.size(), RecoverSheet::shownFailures);
    EXPECT_EQ(sheet.outcomeCallout()->titleLabel()->text(), "Færdig med bemærkninger");
    auto labels = sheet.failureLabels();
    ASSERT_EQ(labels.size(), RecoverSheet::shownFailures);
    EXPECT_EQ(labels.front()->text().toStdString(), result.failures.front());
    EXPECT_EQ(labels.back()->text().toStdString(), result.failures[199]);
    drainEvents();
    ASSERT_NE(sheet.failureArea(), nullptr);
    EXPECT_LE(sheet.failureArea()->height(), 120);
    EXPECT_GT(sheet.failureArea()->widget()->height(), 120);
}

// An image file in the window: a folder on the file system that holds the
// image file is another file there, and may be used; a folder whose storage
// cannot be told is not taken as elsewhere: it must be confirmed first, as
// the command-line tool refuses it.
TEST(RecoverSheet, AnImageSourceInTheWindowAsksWhereItCannotTell) {
    TempDir dir;
    const fs::path image = dir.path() / "kilde.img";
    fs::copy_file(fixtureImage("fat16"), image);
    WindowSheet w(image);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;

    fs::create_directories(dir.path() / "ud");
    w.choose(dir.path() / "ud");
    EXPECT_EQ(pathShown(sheet), QString::fromStdString((dir.path() / "ud").string()));
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_FALSE(sheet.notices()->hasDoubt());
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());

    // proc lies on no disk that can be told.
    w.choose("/proc/self/ud");
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_TRUE(sheet.notices()->hasDoubt());
    EXPECT_TRUE(sheet.notices()->doubtCallout()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.notices()->doubtCallout()->messageLabel()->text().toStdString(),
              "Det kan ikke afgøres, om mappen ligger på den disk, du gendanner fra. Gendannelse dertil kan "
              "overskrive netop de data, du prøver at redde.");
    EXPECT_FALSE(sheet.recoverButton()->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.job()->running());
    EXPECT_EQ(sheet.page(), 0);
}

// The image file open in the window and mounted too, by ntfs-3g (a file
// system served from the file itself) and through a loop device: a folder on
// either is inside the source, refused with the reason shown, and "Gendan"
// stays disabled. Nothing is written into the image.
TEST(RecoverSheet, AFolderOnAMountOfTheImageItselfIsRefusedInTheWindow) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount the image";
    TempDir dir;
    const fs::path image = dir.path() / "kilde.img";
    fs::copy_file(fixtureImage("ntfs"), image);
    const std::string before = sha256Of(image);
    const fs::path fuse = dir.path() / "ntfs-3g", loop = dir.path() / "loop";
    fs::create_directories(fuse);
    fs::create_directories(loop);
    auto sh = [](const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; };
    if (!sh("ntfs-3g -o ro '" + image.string() + "' '" + fuse.string() + "'"))
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    struct Unmount {
        std::function<void()> undo;
        ~Unmount() { undo(); }
    } unmountFuse{[&] { sh("umount -l '" + fuse.string() + "'"); }};
    const bool looped = sh("mount -o loop,ro '" + image.string() + "' '" + loop.string() + "'");
    Unmount unmountLoop{[&] {
        if (looped) sh("umount -l '" + loop.string() + "'");
    }};

    WindowSheet w(image);
    ASSERT_NE(w.sheet, nullptr);
    RecoverSheet& sheet = *w.sheet;
    std::vector<fs::path> inside = {fuse, fuse / "ny mappe"};
    if (looped) inside.push_back(loop);
    for (const fs::path& folder : inside) {
        SCOPED_TRACE(folder.string());
        w.choose(folder);
        EXPECT_TRUE(sheet.notices()->problemCallout()->isVisibleTo(&sheet));
        EXPECT_EQ(sheet.notices()->problemCallout()->titleLabel()->text(), "Vælg en anden placering");
        EXPECT_EQ(sheet.notices()->problemCallout()->messageLabel()->text().toStdString(), onTheSourceText);
        EXPECT_FALSE(sheet.recoverButton()->isEnabled());
        QTest::keyClick(&sheet, Qt::Key_Return);
        EXPECT_FALSE(sheet.job()->running());
    }
    // Beside the image file: another file on that disk.
    w.choose(dir.path());
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_TRUE(sheet.recoverButton()->isEnabled());
    EXPECT_EQ(sha256Of(image), before);
}
