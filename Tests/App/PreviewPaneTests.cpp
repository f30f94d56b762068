#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QBuffer>
#include <QLabel>
#include <QMediaPlayer>
#include <QScrollBar>
#include <QPdfDocument>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "AppTestSupport.h"
#include "PictureHolds.h"
#include "SessionFixtures.h"
#include "ScanTestSupport.h"
#include "SovantaApp/BrowserView/Breadcrumb.h"
#include "SovantaApp/BrowserView/BrowserView.h"
#include "SovantaApp/BrowserView/FileTable.h"
#include "SovantaApp/BrowserView/GalleryView.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/ContentView.h"
#include "SovantaApp/Models/AppModel.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Preview.h"
#include "SovantaApp/PreviewPane.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaApp/QuickLookView.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;

namespace {

// Files laid one after another, each at a 512-byte boundary, in one small
// image: a session whose nodes are those files.
struct FilesDisk {
    TempDir dir;
    SessionPtr session;
    std::map<std::string, FileNodePtr> files;

    // (name in the volume, bytes)
    explicit FilesDisk(const std::vector<std::pair<std::string, Bytes>>& contents) {
        Bytes all;
        std::vector<std::pair<std::string, Extent>> placed;
        for (auto& [name, bytes] : contents) {
            all.resize((all.size() + 511) / 512 * 512);
            placed.push_back({name, {all.size(), bytes.size()}});
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        all.resize((all.size() + 511) / 512 * 512 + 512);
        writeFile(dir.file("disk.img"), all);
        session = Session::make(SourceOpener::openImage(dir.file("disk.img")), "disk.img");
        auto root = FileNode::make("/", true);
        for (auto& [name, extent] : placed) {
            auto node = FileNode::make(name, false, extent.length, EntryStatus::existing, Recoverability::good,
                                       std::vector<Extent>{extent});
            root->add(node);
            files[name] = node;
        }
        roots.push_back(root);
    }
    FileNodePtr operator[](const std::string& name) const { return files.at(name); }
    std::vector<FileNodePtr> roots;
};

Bytes previewFixture(const std::string& name) { return readBytes(fixtureSource("preview/" + name)); }

// A fixture scanned by its session as the application scans it.
struct ScannedSession {
    SessionPtr session;
    std::multimap<std::string, FileNodePtr> nodes;
    explicit ScannedSession(const std::string& name) {
        session = scannedSession(name);
        for (auto& volume : session->volumes())
            for (auto& [path, node] : allNodesByPath(volume->root)) nodes.emplace(path, node);
    }
    // A deleted entry may have kept only its short name, its first letter lost.
    FileNodePtr operator[](const std::string& path) const { return findRow(nodes, path, true); }
};

// The pane in a window of the inspector's size.
struct Pane {
    std::vector<std::vector<FileNodePtr>> recovered;
    PreviewPane pane;
    explicit Pane(SessionPtr session)
        : pane(std::move(session), [this](std::vector<FileNodePtr> nodes) { recovered.push_back(std::move(nodes)); }) {
        pane.resize(320, 800);
        pane.show();
    }
    // Loads still under way end before the session and its files go.
    ~Pane() {
        Background::previewQueue().waitForDone();
        drainEvents();
    }
    SingleFilePreview* show(const FileNodePtr& node) {
        pane.setNodes({node});
        return pane.single();
    }
};

// Waits until the shown preview's load has ended.
bool settled(SingleFilePreview* view) {
    return spinUntil([view] { return !view->loading(); });
}

std::string detailOf(const SingleFilePreview& view, const std::string& label) {
    for (auto& [name, value] : view.details())
        if (name == label) return value;
    return "(none)";
}

std::vector<std::string> detailLabels(const SingleFilePreview& view) {
    std::vector<std::string> labels;
    for (auto& [name, value] : view.details()) labels.push_back(name);
    return labels;
}

// While it lives, both threads of the preview queue wait, so that work added
// meanwhile starts only when it goes. What the waiting threads share outlives
// the hold: they wake after it has gone.
struct QueueHold {
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        std::atomic<int> waiting = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    QueueHold() {
        for (int i = 0; i < 2; ++i)
            Background::onPreviewQueue([gate = gate] {
                ++gate->waiting;
                std::unique_lock guard(gate->lock);
                gate->changed.wait(guard, [&] { return gate->released; });
            });
        EXPECT_TRUE(spinUntil([this] { return gate->waiting == 2; }));
    }
    void release() {
        std::lock_guard guard(gate->lock);
        gate->released = true;
        gate->changed.notify_all();
    }
    ~QueueHold() { release(); }
};

// A FAT32 image holding the given files, made with mkfs.vfat and mcopy; an
// empty path when those tools are missing.
struct FATImage {
    TempDir dir;
    std::string path;
    explicit FATImage(const std::vector<std::pair<std::string, Bytes>>& files, int kibibytes = 40000) {
        std::string image = dir.file("disk.img");
        std::string command = "mkfs.vfat -F 32 -C '" + image + "' " + std::to_string(kibibytes) + " >/dev/null";
        for (auto& [name, bytes] : files) {
            writeFile(dir.file(name), bytes);
            command += " && mcopy -i '" + image + "' '" + dir.file(name) + "' '::" + name + "'";
        }
        if (Shell::run("/bin/sh", {"-c", command}).status == 0) path = image;
    }
    // Runs an mtools command on the image ("mmd", "mcopy", "mdel" with its arguments after "-i image").
    bool tool(const std::string& name, const std::string& arguments) const {
        return Shell::run("/bin/sh", {"-c", name + " -i '" + path + "' " + arguments}).status == 0;
    }
};

// The window over a session of an image, its browser listing the image's root.
struct BrowserWindow {
    AppModelPtr model;
    std::unique_ptr<ContentView> view;
    SessionPtr session;
    BrowserView* browser = nullptr;

    explicit BrowserWindow(const std::string& image) {
        AppModel::Services services;
        services.loadDisks = [] { return std::vector<DiskInfo>{}; };
        model = AppModel::make(std::move(services));
        view = std::make_unique<ContentView>(*model);
        view->resize(1440, 900);
        view->show();
        model->openImage(image, SessionTab::files);
        EXPECT_TRUE(spinUntil([&] { return !model->sessions().empty(); }));
        if (model->sessions().empty()) return;
        session = model->sessions().front();
        EXPECT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
        EXPECT_TRUE(spinUntil([&] {
            browser = view->findChild<BrowserView*>();
            return browser && browser->isVisible() && !browser->rows().empty();
        }));
    }
    ~BrowserWindow() {
        Background::previewQueue().waitForDone();
        drainEvents();
        view.reset();
        for (auto& open : std::vector<SessionPtr>(model->sessions())) model->close(open);
        drainEvents();
    }
    FileNodePtr row(const std::string& name) const {
        for (auto& node : browser->rows())
            if (node->name == name) return node;
        return nullptr;
    }
    SingleFilePreview* select(const FileNodePtr& node) const {
        browser->setSelection({node->id});
        drainEvents();
        return browser->previewPane()->single();
    }
};

// The window over an image that holds one large picture, "a.png"; no window
// when the image cannot be made.
struct PictureWindow {
    FATImage image{{{"a.png", largeFlatPicture(0)}}};
    std::unique_ptr<BrowserWindow> w;
    FileNodePtr picture;
    PictureWindow() {
        if (image.path.empty()) return;
        w = std::make_unique<BrowserWindow>(image.path);
        if (w->browser) picture = w->row("a.png");
    }
};

// Waits until the viewer has looked at the preview's copy.
bool viewed(SingleFilePreview* view) {
    return settled(view) && view->quickLookURL() &&
           spinUntil([view] { return view->quickLookView()->kind() != QuickLookView::Kind::none; },
                     std::chrono::seconds(60));
}

// A damaged PDF: a catalog and a page, then many small objects, and the end
// with the table of objects and the trailer cut off.
Bytes damagedPDF(size_t size) {
    std::string text =
        "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n";
    for (int object = 4; text.size() < size; ++object)
        text += std::to_string(object) + " 0 obj\n<< /A [1 2 3 4 5 6 7 8] /B (tekst) /C /Navn >>\nendobj\n";
    return Bytes(text.begin(), text.end());
}

// Notes each decode as it begins to decode pixels (its file's length and the
// size asked for), in order, and holds the first there until release(): a
// decode the test wants running is running, however fast the machine is.
class DecodeHold {
public:
    using Begun = std::pair<uint64_t, int>;
    DecodeHold() {
        Preview::decodeBegins = [this](const Preview::PictureFile& file, int maxPixel) {
            std::unique_lock guard(lock_);
            begun_.emplace_back(file.size, maxPixel);
            if (begun_.size() == 1) changed_.wait(guard, [this] { return released_; });
        };
    }
    ~DecodeHold() {
        release();
        Background::previewQueue().waitForDone();
        Preview::decodeBegins = nullptr;
    }
    DecodeHold(const DecodeHold&) = delete;
    DecodeHold& operator=(const DecodeHold&) = delete;
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Begun> begun() {
        std::lock_guard guard(lock_);
        return begun_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Begun> begun_;
    bool released_ = false;
};

}  // namespace

TEST(PreviewPane, ShowsAPromptACountOrOneNode) {
    FilesDisk disk({{"a.png", previewFixture("plain.png")}, {"b.txt", Bytes(3000, 'b')}});
    Pane p(disk.session);
    EXPECT_EQ(p.pane.single(), nullptr);
    EXPECT_TRUE(p.pane.emptyState()->isVisible());
    EXPECT_EQ(p.pane.emptyState()->findChild<QLabel*>("emptyTitle")->text(), "Intet markeret");
    EXPECT_EQ(p.pane.emptyState()->findChild<QLabel*>("emptyDescription")->text(),
              "Markér en fil for at se en forhåndsvisning og detaljer.");

    p.pane.setNodes({disk["a.png"], disk["b.txt"]});
    EXPECT_EQ(p.pane.single(), nullptr);
    EXPECT_TRUE(p.pane.severalView()->isVisible());
    EXPECT_EQ(p.pane.severalCount()->text().toStdString(), "2 elementer markeret");
    // Under the count, what a recovery would write once the browser has counted it.
    EXPECT_EQ(p.pane.severalBytes()->text(), QString());
    p.pane.setSummary(RecoveryEngine::countSelection(p.pane.nodes(), FileNode::additions()));
    EXPECT_EQ(p.pane.severalBytes()->text().toStdString(),
              "2 filer · " + formatBytes(disk["a.png"]->size + 3000));
    EXPECT_EQ(p.pane.severalRecover()->text(), "Gendan markerede …");
    QTest::mouseClick(p.pane.severalRecover(), Qt::LeftButton);
    ASSERT_EQ(p.recovered.size(), 1u);
    EXPECT_EQ(p.recovered[0], (std::vector<FileNodePtr>{disk["a.png"], disk["b.txt"]}));

    // One node gets its own preview; the same node again keeps it, another gets a fresh one.
    auto* first = p.show(disk["b.txt"]);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->nameLabel()->text(), "b.txt");
    EXPECT_EQ(first->pathLabel()->text(), "/b.txt");
    EXPECT_EQ(p.show(disk["b.txt"]), first);
    EXPECT_NE(p.show(disk["a.png"]), first);
    QTest::mouseClick(p.pane.single()->recoverButton(), Qt::LeftButton);
    ASSERT_EQ(p.recovered.size(), 2u);
    EXPECT_EQ(p.recovered[1], std::vector<FileNodePtr>{disk["a.png"]});
    EXPECT_EQ(p.pane.single()->recoverButton()->text(), "Gendan …");

    p.pane.setNodes({});
    EXPECT_EQ(p.pane.single(), nullptr);
    EXPECT_TRUE(p.pane.emptyState()->isVisible());
}

TEST(PreviewPane, ShowsAPicturesThumbnailFromTheVolume) {
    ScannedSession scanned("fat12");
    auto node = scanned["Billeder/2019/Sommer/Øresund ved aften.jpg"];
    ASSERT_TRUE(node);
    Pane p(scanned.session);
    auto* view = p.show(node);
    EXPECT_TRUE(view->loading());
    ASSERT_TRUE(settled(view));
    ASSERT_TRUE(view->image());
    EXPECT_FALSE(view->image()->isNull());
    EXPECT_LE(std::max(view->image()->width(), view->image()->height()), 900);
    EXPECT_EQ(view->previewContent(), view->imageView());
    // A picture needs no copy, so there is nothing to open.
    EXPECT_FALSE(view->quickLookURL());
    EXPECT_FALSE(view->openButton()->isVisible());
    EXPECT_FALSE(view->broken());
    EXPECT_EQ(view->notice(), nullptr);
    EXPECT_EQ(detailOf(*view, "Størrelse"), formatBytes(10669) + " (10.669 bytes)");
    EXPECT_EQ(detailOf(*view, "Status"), "Eksisterende");
    EXPECT_EQ(detailOf(*view, "Chance"), "God");
    EXPECT_EQ(detailOf(*view, "Placering"), "sektor " + Fmt::number(static_cast<int64_t>(*firstOffset(*node) / 512)));
}

TEST(PreviewPane, ShowsATextFilesTextFromItsCopy) {
    ScannedSession scanned("fat12");
    auto node = scanned["Æbleskiver opskrift.txt"];
    ASSERT_TRUE(node);
    int opened = 0;
    std::string openedPath;
    auto saved = PreviewPane::openFileHook();
    PreviewPane::openFileHook() = [&](const std::string& path) {
        ++opened;
        openedPath = path;
    };
    {
        Pane p(scanned.session);
        auto* view = p.show(node);
        ASSERT_TRUE(settled(view));
        ASSERT_TRUE(view->quickLookURL());
        EXPECT_FALSE(view->image());
        EXPECT_EQ(view->previewContent(), view->quickLookView());
        ASSERT_TRUE(spinUntil([&] { return view->quickLookView()->kind() != QuickLookView::Kind::none; }));
        EXPECT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::text);
        auto* text = view->quickLookView()->textView();
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isReadOnly());
        QByteArray utf8 = text->toPlainText().toUtf8();
        EXPECT_EQ(sha256Hex(Bytes(utf8.begin(), utf8.end())),
                  "31204d9c797c1702e4c74b5550dca00b6f9142b31e4456b2a0e5fd729564f700");
        ASSERT_TRUE(view->openButton()->isVisible());
        EXPECT_EQ(view->openButton()->toolTip(), "Åbn den midlertidige kopi i standardprogrammet");
        QTest::mouseClick(view->openButton(), Qt::LeftButton);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(openedPath, *view->quickLookURL());
    }
    PreviewPane::openFileHook() = saved;
}

// The folder for copies is a link that another user planted: the pane says
// so where the preview would be, instead of showing nothing.
TEST(PreviewPane, AnUnfitFolderForCopiesIsSaid) {
    ScannedSession scanned("fat12");
    auto node = scanned["Æbleskiver opskrift.txt"];
    ASSERT_TRUE(node);
    TempDir dir;
    std::filesystem::create_directory(dir.file("victim"));
    std::filesystem::create_directory_symlink(dir.file("victim"), dir.file("SovantaPreview"));
    Preview::setCopies(std::make_shared<Preview::CopyFolder>(std::vector<std::filesystem::path>{dir.path()}, "7"));
    {
        Pane p(scanned.session);
        auto* view = p.show(node);
        ASSERT_TRUE(settled(view));
        EXPECT_FALSE(view->quickLookURL());
        ASSERT_NE(view->notice(), nullptr);
        EXPECT_EQ(view->notice()->kind(), Callout::Kind::warning);
        EXPECT_EQ(view->notice()->titleLabel()->text(), "Forhåndsvisningen kunne ikke laves");
        EXPECT_EQ(view->notice()->messageLabel()->text().toStdString(),
                  "Mappen til midlertidige kopier, " + dir.file("SovantaPreview") +
                      ", er et symbolsk link. Den bruges ikke, og filen kan ikke vises.");
    }
    Preview::setCopies(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("victim")));
}

TEST(PreviewPane, DeletedFilesShowTheirStatusAndNotices) {
    ScannedSession scanned("fat12");
    Pane p(scanned.session);
    // A deleted file whose first cluster another file took: a warning with the reader's note.
    auto overwritten = scanned["huller/hul_02.bin"];
    ASSERT_TRUE(overwritten);
    auto* view = p.show(overwritten);
    EXPECT_EQ(detailOf(*view, "Status"), "Slettet");
    EXPECT_EQ(detailOf(*view, "Chance"), "Ringe");
    ASSERT_NE(view->notice(), nullptr);
    EXPECT_EQ(view->notice()->kind(), Callout::Kind::warning);
    EXPECT_EQ(view->notice()->titleLabel()->text(), "Bemærkning");
    EXPECT_EQ(view->notice()->messageLabel()->text(), "Startklyngen er genbrugt af en anden fil");
    ASSERT_TRUE(settled(view));

    // A deleted picture whose clusters are still free shows its picture, without a notice.
    auto picture = scanned["Billeder/DSC00017.JPG"];
    ASSERT_TRUE(picture);
    view = p.show(picture);
    EXPECT_EQ(detailOf(*view, "Status"), "Slettet");
    ASSERT_TRUE(settled(view));
    EXPECT_TRUE(view->image());
    EXPECT_EQ(view->notice(), nullptr);

    // Any other rating makes the note information; a picture that does not decode
    // shows its own warning in place of the note, and the load goes on to a copy.
    FilesDisk disk({{"stykker.jpg", previewFixture("broken.jpg")}, {"noter.txt", Bytes(100, 'x')}});
    disk["noter.txt"]->note = "En bemærkning";
    disk["noter.txt"]->recoverability = Recoverability::partial;
    disk["stykker.jpg"]->note = "En bemærkning";
    disk["stykker.jpg"]->recoverability = Recoverability::poor;
    Pane other(disk.session);
    view = other.show(disk["noter.txt"]);
    ASSERT_NE(view->notice(), nullptr);
    EXPECT_EQ(view->notice()->kind(), Callout::Kind::info);
    ASSERT_TRUE(settled(view));
    view = other.show(disk["stykker.jpg"]);
    ASSERT_TRUE(settled(view));
    EXPECT_TRUE(view->broken());
    EXPECT_FALSE(view->image());
    EXPECT_TRUE(view->quickLookURL());
    ASSERT_NE(view->notice(), nullptr);
    EXPECT_EQ(view->notice()->kind(), Callout::Kind::warning);
    EXPECT_EQ(view->notice()->titleLabel()->text(), "Billedet kunne ikke afkodes");
    EXPECT_EQ(view->notice()->messageLabel()->text(), "Filen er sandsynligvis beskadiget eller delvist overskrevet.");
    // No viewer can show it: the placeholder stays, and the copy can be opened.
    ASSERT_TRUE(spinUntil([&] { return view->quickLookView()->kind() != QuickLookView::Kind::none; }));
    EXPECT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::other);
    EXPECT_NE(view->previewContent(), view->quickLookView());
    EXPECT_TRUE(view->openButton()->isVisible());
}

TEST(PreviewPane, DetailsAndActionsFollowWhatTheNodeHolds) {
    FilesDisk disk({{"a.txt", Bytes(100, 'a')}});
    Pane p(disk.session);

    // A folder: its totals, no size, no chance, and the folder's recover button.
    auto folder = FileNode::make("Mappe", true, 0, EntryStatus::deleted);
    auto sub = FileNode::make("Under", true);
    folder->add(sub);
    sub->add(FileNode::make("x.bin", false, 1000, EntryStatus::deleted));
    folder->add(FileNode::make("y.bin", false, 2000, EntryStatus::deleted));
    folder->keepTotals();  // as a session counts a tree that a scan hands over
    auto* view = p.show(folder);
    EXPECT_FALSE(view->loading());
    EXPECT_EQ(detailLabels(*view), (std::vector<std::string>{"Størrelse", "Ændret", "Oprettet", "Status"}));
    EXPECT_EQ(detailOf(*view, "Størrelse"), "–");
    EXPECT_EQ(detailOf(*view, "Ændret"), "–");
    EXPECT_EQ(view->recoverButton()->text(), "Gendan mappe …");
    EXPECT_EQ(view->sectorsButton(), nullptr);
    EXPECT_EQ(view->previewContent()->findChild<QLabel*>("folderCounts")->text(), "2 filer · 1 mapper");
    EXPECT_EQ(view->previewContent()->findChild<QLabel*>("folderBytes")->text().toStdString(), formatBytes(3000));

    // Pieces after a hole: the first placed one gives the sector, two pieces count.
    auto pieces = FileNode::make("stykker.bin", false, 20, EntryStatus::orphaned, Recoverability::partial,
                                 std::vector<Extent>{{std::nullopt, 4}, {5000, 10}, {9000, 10}});
    view = p.show(pieces);
    EXPECT_EQ(detailLabels(*view), (std::vector<std::string>{"Størrelse", "Ændret", "Oprettet", "Status", "Chance",
                                                             "Placering", "Fragmenter"}));
    EXPECT_EQ(detailOf(*view, "Status"), "Forældreløs");
    EXPECT_EQ(detailOf(*view, "Chance"), "Delvis");
    EXPECT_EQ(detailOf(*view, "Placering"), "sektor 9");
    EXPECT_EQ(detailOf(*view, "Fragmenter"), "2");
    ASSERT_NE(view->sectorsButton(), nullptr);
    QSignalSpy offsets(disk.session.get(), &Session::sectorOffsetChanged);
    QSignalSpy tabs(disk.session.get(), &Session::tabChanged);
    QTest::mouseClick(view->sectorsButton(), Qt::LeftButton);
    EXPECT_EQ(disk.session->sectorOffset(), 4608u);
    EXPECT_EQ(disk.session->tab(), SessionTab::sectors);
    QTest::mouseClick(view->sectorsButton(), Qt::LeftButton);
    EXPECT_EQ(offsets.count(), 1);
    EXPECT_EQ(tabs.count(), 1);
    ASSERT_TRUE(settled(view));

    // Data inside the record, and a file-system id.
    auto resident = FileNode::make("lille.txt", false, 3, EntryStatus::existing, Recoverability::good,
                                   ResidentData{{'a', 'b', 'c'}});
    resident->fsID = 42;
    view = p.show(resident);
    EXPECT_EQ(detailLabels(*view), (std::vector<std::string>{"Størrelse", "Ændret", "Oprettet", "Status", "Chance",
                                                             "Placering", "Id"}));
    EXPECT_EQ(detailOf(*view, "Placering"), "Inde i MFT-posten");
    EXPECT_EQ(detailOf(*view, "Id"), "42");
    EXPECT_EQ(view->sectorsButton(), nullptr);
    ASSERT_TRUE(settled(view));
    EXPECT_TRUE(view->quickLookURL());
}

// An action button narrower than its text shows it cut with "…" and gives it
// whole in its tooltip, after which its help text follows; wide enough, it
// shows the text and its help alone.
TEST(PreviewPane, ANarrowActionButtonCutsItsTextWithAnEllipsis) {
    QWidget window;
    auto* open = new ActionButton(QStringLiteral("Åbn den midlertidige kopi"), &window);
    open->setHelp(QStringLiteral("Åbn den midlertidige kopi i standardprogrammet"));
    window.show();
    open->resize(open->sizeHint());
    EXPECT_EQ(open->shownText(), open->text());
    EXPECT_EQ(open->toolTip(), "Åbn den midlertidige kopi i standardprogrammet");
    open->resize(open->sizeHint().width() / 2, open->sizeHint().height());
    const QString shown = open->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LT(open->fontMetrics().horizontalAdvance(shown), open->width());
    EXPECT_EQ(open->toolTip(), "Åbn den midlertidige kopi\nÅbn den midlertidige kopi i standardprogrammet");
    // It gives way down to its "…", no further.
    EXPECT_LT(open->minimumSizeHint().width(), open->width());
    open->resize(open->minimumSizeHint());
    EXPECT_EQ(open->shownText(), QString(QChar(0x2026)));
}

TEST(PreviewPane, SizeDecidesWhatLoadsByItself) {
    FilesDisk disk({{"a.txt", Bytes(100, 'a')}});
    Pane p(disk.session);
    struct Case {
        uint64_t size;
        bool loads;      // starts a load by itself
        bool copies;     // and ends with a copy
        bool button;     // offers the manual load
        bool tooLarge;   // says it is too large
    };
    const uint64_t MiB = 1048576;
    const Case cases[] = {
        {0, false, false, false, false},
        {40 * MiB, true, true, false, false},
        {40 * MiB + 1, true, false, true, false},
        {512 * MiB, true, false, true, false},
        {512 * MiB + 1, true, false, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Without data: the copy streams zeros, reading nothing.
        auto node = FileNode::make("data.bin", false, c.size);
        auto* view = p.show(node);
        EXPECT_EQ(view->loading(), c.loads);
        ASSERT_TRUE(settled(view));
        EXPECT_EQ(view->quickLookURL().has_value(), c.copies);
        EXPECT_EQ(view->manualLoadButton() != nullptr, c.button);
        EXPECT_EQ(view->tooLargeCaption() != nullptr, c.tooLarge);
        if (c.button) {
            EXPECT_EQ(view->manualLoadButton()->text().toStdString(),
                      "Vis forhåndsvisning (" + formatBytes(c.size) + ")");
            EXPECT_EQ(view->previewContent()->findChild<QPushButton*>(), view->manualLoadButton());
        }
        if (c.tooLarge) {
            EXPECT_EQ(view->tooLargeCaption()->text(), "For stor til forhåndsvisning");
        }
        if (c.copies) std::filesystem::remove(*view->quickLookURL());
    }
    // The button loads the file that is just too large to load by itself.
    auto node = FileNode::make("stor.bin", false, 40 * MiB + 1);
    auto* view = p.show(node);
    ASSERT_TRUE(settled(view));
    QTest::mouseClick(view->manualLoadButton(), Qt::LeftButton);
    EXPECT_TRUE(view->loading());
    ASSERT_TRUE(settled(view));
    ASSERT_TRUE(view->quickLookURL());
    std::filesystem::remove(*view->quickLookURL());
}

// A picture is decoded whatever its size: one of 100 MiB shows at once; one
// that does not decode warns and offers the copy on request.
TEST(PreviewPane, ALargePictureIsDecodedWhateverItsSize) {
    FilesDisk disk({{"hel.jpg", previewFixture("turned.jpg")}, {"stykker.jpg", previewFixture("broken.jpg")}});
    Pane p(disk.session);
    const uint64_t size = 100 * 1048576;
    // The picture's bytes followed by zeros up to 100 MiB.
    auto padded = [&](const std::string& name) {
        const FileNodePtr& file = disk[name];
        auto extents = std::get<std::vector<Extent>>(file->data);
        extents.push_back({std::nullopt, size - file->size});
        return FileNode::make(name, false, size, EntryStatus::existing, Recoverability::good, extents);
    };

    auto* view = p.show(padded("hel.jpg"));
    ASSERT_TRUE(settled(view));
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->size(), QSize(60, 120));
    EXPECT_EQ(view->previewContent(), view->imageView());
    EXPECT_FALSE(view->quickLookURL());
    EXPECT_EQ(view->notice(), nullptr);

    view = p.show(padded("stykker.jpg"));
    ASSERT_TRUE(settled(view));
    EXPECT_FALSE(view->image());
    EXPECT_TRUE(view->broken());
    ASSERT_NE(view->notice(), nullptr);
    EXPECT_EQ(view->notice()->titleLabel()->text(), "Billedet kunne ikke afkodes");
    // Too large to copy by itself: the placeholder with the button.
    EXPECT_FALSE(view->quickLookURL());
    ASSERT_NE(view->manualLoadButton(), nullptr);
    EXPECT_EQ(view->previewContent()->findChild<QPushButton*>(), view->manualLoadButton());
    EXPECT_TRUE(view->manualLoadButton()->isVisible());
}

// A folder's summary follows its subtree as scans add to it.
TEST(PreviewPane, AFoldersSummaryFollowsWhatAScanAdds) {
    ScannedSession scanned("damage_fat32_root_destroyed");
    ASSERT_EQ(scanned.session->volumes().size(), 1u);
    auto root = scanned.session->volumes()[0]->root;
    const auto before = root->totals();
    Pane p(scanned.session);
    auto* view = p.show(root);
    auto* counts = view->previewContent()->findChild<QLabel*>("folderCounts");
    auto* bytes = view->previewContent()->findChild<QLabel*>("folderBytes");
    auto text = [](const FileNode::Totals& totals) {
        return Fmt::number(totals.files) + " filer · " + Fmt::number(totals.folders) + " mapper";
    };
    EXPECT_EQ(counts->text().toStdString(), text(before));

    scanned.session->startDeepScan();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(scanned.session->deep()); }));
    const auto after = root->totals();
    ASSERT_GT(after.files, before.files);
    EXPECT_EQ(counts->text().toStdString(), text(after));
    EXPECT_EQ(bytes->text().toStdString(), formatBytes(after.bytes));
}

TEST(PreviewPane, ALateResultForAnEarlierSelectionIsDropped) {
    FilesDisk disk({{"first.png", previewFixture("plain.png")}, {"second.jpg", previewFixture("turned.jpg")}});
    Pane p(disk.session);
    QueueHold hold;
    // The first node's load waits in the queue while the selection moves on.
    auto* first = p.show(disk["first.png"]);
    ASSERT_TRUE(first->loading());
    auto* second = p.show(disk["second.jpg"]);
    ASSERT_NE(second, first);
    std::vector<QSize> shownOnSecond;
    QObject::connect(second, &SingleFilePreview::stateChanged, [&] {
        if (second->image()) shownOnSecond.push_back(second->image()->size());
    });
    hold.release();
    ASSERT_TRUE(settled(second));
    // Both loads have ended and their results have been delivered.
    Background::previewQueue().waitForDone();
    drainEvents();
    ASSERT_TRUE(second->image());
    EXPECT_EQ(second->image()->size(), QSize(60, 120));
    EXPECT_EQ(shownOnSecond, std::vector<QSize>{QSize(60, 120)});
    EXPECT_EQ(p.pane.single(), second);
    EXPECT_EQ(second->node(), disk["second.jpg"]);
}

// A text file of zeros and one long line, read in the window: the viewer's text
// is read and decoded on the preview queue, holds a bounded head with the
// zeros as visible symbols and lines cut, and reads on only when scrolled to
// its end; a damaged PDF is looked at on the queue and leaves the placeholder.
TEST(PreviewPane, HeavyPreviewsInTheWindowAreReadOnTheQueueAndBounded) {
    std::string letters;
    while (letters.size() < 300000) letters += "QWxhZGRpbjpvcGVuIHNlc2FtZQ";
    FATImage image({{"nuller.txt", Bytes(1048576, 0)},
                    {"linje.txt", Bytes(letters.begin(), letters.end())},
                    {"skadet.pdf", damagedPDF(2000000)}});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    const auto bounded = [](const QString& text, int slices) {
        if (text.size() > slices * (QuickLookView::textLimit + QuickLookView::textLimit / QuickLookView::lineLimit + 2))
            return false;
        for (const auto& line : text.split(QLatin1Char('\n')))
            if (line.size() > QuickLookView::lineLimit) return false;
        return true;
    };

    // While the queue is held, nothing of the file is read or shown.
    auto zeros = w.row("nuller.txt");
    ASSERT_TRUE(zeros);
    SingleFilePreview* view = nullptr;
    {
        QueueHold hold;
        view = w.select(zeros);
        ASSERT_NE(view, nullptr);
        drainEvents();
        EXPECT_TRUE(view->loading());
        EXPECT_EQ(view->quickLookView()->textView(), nullptr);
    }
    ASSERT_TRUE(viewed(view));
    ASSERT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::text);
    EXPECT_EQ(view->previewContent(), view->quickLookView());
    auto* text = view->quickLookView()->textView();
    ASSERT_NE(text, nullptr);
    const QString head = text->toPlainText();
    EXPECT_TRUE(bounded(head, 1));
    EXPECT_FALSE(head.contains(QChar(0)));
    EXPECT_EQ(head.count(QChar(0xB7)), QuickLookView::textLimit);
    EXPECT_TRUE(view->quickLookView()->textHasMore());

    // Scrolled to its end, the view reads the next slice on the queue.
    {
        QueueHold hold;
        EXPECT_FALSE(view->quickLookView()->readingText());
        text->moveCursor(QTextCursor::End);
        EXPECT_TRUE(view->quickLookView()->readingText());
        drainEvents();
        EXPECT_EQ(text->toPlainText(), head);
    }
    ASSERT_TRUE(spinUntil([&] { return !view->quickLookView()->readingText(); }));
    const QString more = text->toPlainText();
    EXPECT_TRUE(bounded(more, 2));
    EXPECT_EQ(more.count(QChar(0xB7)), 2 * QuickLookView::textLimit);

    // One line of 300,000 characters is shown from its head, cut into lines.
    view = w.select(w.row("linje.txt"));
    ASSERT_TRUE(viewed(view));
    ASSERT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::text);
    const QString line = view->quickLookView()->textView()->toPlainText();
    EXPECT_TRUE(bounded(line, 1));
    EXPECT_TRUE(line.startsWith(QString::fromStdString(letters.substr(0, QuickLookView::lineLimit)) + "\n"));

    // The damaged PDF does not load: the placeholder, not an empty viewer.
    view = w.select(w.row("skadet.pdf"));
    ASSERT_TRUE(viewed(view));
    EXPECT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::other);
    EXPECT_EQ(view->quickLookView()->pdfView(), nullptr);
    EXPECT_NE(view->previewContent(), view->quickLookView());
    EXPECT_TRUE(view->previewContent()->isVisible());
    EXPECT_TRUE(view->openButton()->isVisible());
}

// In the window: scans of 108 megapixels as PNG and TIFF show in the pane and
// the gallery; a picture of more pixels than a preview decodes says it is
// too large to show, and is marked damaged in neither.
TEST(BrowserWindow, LargePicturesShowAndTooLargeOnesAreNotDamaged) {
    auto large = [](const std::string& name) { return readBytes(fixture("preview/" + name)); };
    FATImage image({{"scan.png", large("large.png")},
                    {"scan.tif", large("large.tif")},
                    {"kaempe.png", large("oversized.png")}});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);

    for (const char* name : {"scan.png", "scan.tif"}) {
        SCOPED_TRACE(name);
        auto node = w.row(name);
        ASSERT_TRUE(node);
        auto* view = w.select(node);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(spinUntil([view] { return !view->loading(); }, std::chrono::seconds(120)));
        ASSERT_TRUE(view->image());
        EXPECT_EQ(view->image()->size(), QSize(900, 675));
        EXPECT_EQ(view->previewContent(), view->imageView());
        EXPECT_FALSE(view->broken());
        EXPECT_FALSE(view->pictureTooLarge());
        EXPECT_EQ(view->notice(), nullptr);
    }

    auto oversized = w.row("kaempe.png");
    ASSERT_TRUE(oversized);
    auto* view = w.select(oversized);
    ASSERT_TRUE(settled(view));
    EXPECT_FALSE(view->image());
    EXPECT_FALSE(view->broken());
    EXPECT_TRUE(view->pictureTooLarge());
    ASSERT_NE(view->notice(), nullptr);
    EXPECT_EQ(view->notice()->kind(), Callout::Kind::info);
    EXPECT_EQ(view->notice()->titleLabel()->text(), "Billedet er for stort til at blive vist");
    EXPECT_EQ(view->notice()->messageLabel()->text(), "Det siger intet om filen, som kan gendannes som andre filer.");
    EXPECT_TRUE(view->notice()->isVisible());

    // The gallery: thumbnails for the scans, no damaged mark on any of the three.
    w.browser->setMode(BrowserMode::gallery);
    GalleryView* gallery = w.browser->gallery();
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const char* name : {"scan.png", "scan.tif", "kaempe.png"}) {
                auto* cell = gallery->cell(w.row(name)->id);
                if (!cell || cell->loading) return false;
            }
            return true;
        },
        std::chrono::seconds(120)));
    for (const char* name : {"scan.png", "scan.tif", "kaempe.png"}) {
        SCOPED_TRACE(name);
        auto* cell = gallery->cell(w.row(name)->id);
        EXPECT_FALSE(cell->broken);
        EXPECT_EQ(cell->image.has_value(), std::string(name) != "kaempe.png");
        if (cell->image) {
            EXPECT_EQ(cell->image->size(), QSize(Preview::galleryPixels, Preview::galleryPixels * 3 / 4));
        }
    }
}

// In the window: a healthy TIFF of 53 MB whose directory follows its pixels,
// past the first 48 MiB, shows in the pane and in the gallery, and is marked
// damaged in neither.
TEST(BrowserWindow, ATIFFOver48MiBShowsInThePaneAndTheGallery) {
    FATImage image({{"stor.tif", readBytes(fixture("preview/uncompressed.tif"))}}, 70000);
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    auto node = w.row("stor.tif");
    ASSERT_TRUE(node);
    ASSERT_GT(node->size, uint64_t{Preview::thumbnailReadLimit});

    auto* view = w.select(node);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(spinUntil([view] { return !view->loading(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->size(), QSize(Preview::panePixels, Preview::panePixels));
    EXPECT_EQ(view->previewContent(), view->imageView());
    EXPECT_FALSE(view->broken());
    EXPECT_FALSE(view->pictureTooLarge());
    EXPECT_EQ(view->notice(), nullptr);

    w.browser->setMode(BrowserMode::gallery);
    GalleryView* gallery = w.browser->gallery();
    ASSERT_TRUE(spinUntil(
        [&] {
            auto* cell = gallery->cell(node->id);
            return cell && !cell->loading;
        },
        std::chrono::seconds(120)));
    auto* cell = gallery->cell(node->id);
    EXPECT_FALSE(cell->broken);
    ASSERT_TRUE(cell->image);
    EXPECT_EQ(cell->image->size(), QSize(Preview::galleryPixels, Preview::galleryPixels));

    // Its temporary copy, as "Vis forhåndsvisning" makes it, shows as a picture too.
    auto prepared = QuickLookView::prepare(fixture("preview/uncompressed.tif"));
    EXPECT_EQ(prepared.kind, QuickLookView::Kind::image);
    ASSERT_TRUE(prepared.image);
    EXPECT_EQ(prepared.image->size(), QSize(QuickLookView::imagePixels, QuickLookView::imagePixels));
}

// Clicking through three large pictures: the first one's decode runs (held
// by the test, as a picture too large to stop would), the second's waits for
// the turn of the large decodes, and the third is clicked. The third is
// decoded next; the second, left before its decode began, never is; the
// first, stopped where the decoder let it, is not marked damaged.
TEST(BrowserWindow, ThePictureSelectedLastIsDecodedBeforeThoseLeft) {
    FATImage image({{"a.png", largeFlatPicture(0)}, {"b.png", largeFlatPicture(1)}, {"c.png", largeFlatPicture(2)}});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    auto a = w.row("a.png"), b = w.row("b.png"), c = w.row("c.png");
    ASSERT_TRUE(a && b && c);
    DecodeHold hold;

    w.select(a);
    ASSERT_TRUE(spinUntil([&] { return hold.begun().size() == 1; }));
    w.select(b);
    // B's decode has its thread and waits there for A's turn to end.
    ASSERT_TRUE(spinUntil([&] { return Background::runningPreviewWork() == 2; }));
    SingleFilePreview* view = w.select(c);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->loading());
    hold.release();
    ASSERT_TRUE(settled(view));
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->previewContent(), view->imageView());

    const std::vector<DecodeHold::Begun> expected = {{a->size, Preview::panePixels}, {c->size, Preview::panePixels}};
    EXPECT_EQ(hold.begun(), expected);
    EXPECT_FALSE(Preview::cached(Preview::cacheKey(b->id, Preview::panePixels)));
    for (auto& left : {a, b}) EXPECT_EQ(Preview::verdict(left->id), Preview::Verdict::none) << left->name;

    // Each shows when selected again.
    for (auto& again : {a, b}) {
        SingleFilePreview* shown = w.select(again);
        ASSERT_TRUE(settled(shown));
        EXPECT_TRUE(shown->image()) << again->name;
        EXPECT_FALSE(shown->broken());
    }
}

// The gallery of a folder of large pictures: the first cell's decode runs
// (held), the others wait for its turn off the queue's threads. A cell is selected, and the
// gallery is scrolled to its end. The selected picture's preview is decoded
// next, then only the cells now on screen; those scrolled away are not.
TEST(BrowserWindow, TheSelectionComesFirstThenTheGallerysCellsInView) {
    PictureWindow window;
    if (!window.w) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow& w = *window.w;
    const FileNodePtr& picture = window.picture;
    ASSERT_TRUE(picture);
    auto many = FileNode::make("mange", true);
    for (int i = 0; i < 60; ++i)
        many->add(FileNode::make("p" + std::to_string(i) + ".png", false, picture->size, EntryStatus::existing,
                                 Recoverability::good, picture->data));
    DecodeHold hold;
    w.browser->setMode(BrowserMode::gallery);
    w.browser->setFolder(many);
    GalleryView* gallery = w.browser->gallery();
    auto onScreen = [&] {
        std::vector<int64_t> ids;
        for (auto& node : many->children())
            if (gallery->cell(node->id)) ids.push_back(node->id);
        return ids;
    };
    ASSERT_TRUE(spinUntil([&] {
        return hold.begun().size() == 1 && Background::runningPreviewWork() == 1 &&
               static_cast<size_t>(Background::waitingPreviewWork()) + 1 == onScreen().size();
    }));
    const auto first = onScreen();
    ASSERT_GT(first.size(), 4u);

    w.browser->setSelection({first.back()});
    drainEvents();
    SingleFilePreview* view = w.browser->previewPane()->single();
    ASSERT_NE(view, nullptr);
    // Its decode is on the queue before the held one ends.
    ASSERT_TRUE(spinUntil([&] { return view->loading(); }));
    gallery->scrollToBottom();
    ASSERT_TRUE(spinUntil([&] { return onScreen() != first; }));
    const auto last = onScreen();
    for (int64_t id : last) ASSERT_EQ(std::count(first.begin(), first.end(), id), 0);
    hold.release();
    ASSERT_TRUE(settled(view));
    EXPECT_TRUE(view->image());
    ASSERT_TRUE(spinUntil([&] { return gallery->loadsInFlight() == 0; }));

    const auto begun = hold.begun();
    ASSERT_GE(begun.size(), 2u);
    EXPECT_EQ(begun[1], DecodeHold::Begun(picture->size, Preview::panePixels));
    // After the held one, each cell on screen once, and nothing else.
    EXPECT_EQ(begun.size(), 2 + last.size());
    for (int64_t id : last) {
        ASSERT_TRUE(gallery->cell(id));
        EXPECT_TRUE(gallery->cell(id)->image) << id;
        EXPECT_FALSE(gallery->cell(id)->broken) << id;
    }
    int decodedAway = 0;
    for (auto& node : many->children())
        if (std::count(last.begin(), last.end(), node->id) == 0 &&
            Preview::cached(Preview::cacheKey(node->id, Preview::galleryPixels)))
            ++decodedAway;
    // At most the held one, which began before the scroll.
    EXPECT_LE(decodedAway, 1);
}

// The gallery of two large pictures: one cell's decode runs, held by the test
// between the pieces it reads with the turn of the large decodes, the other
// waits for that turn off the queue's threads. The other picture is selected: its preview is decoded
// and shows while the gallery's decode is still held, which gives its turn up
// and runs again after it; once released, both cells get their thumbnails.
TEST(BrowserWindow, TheSelectedPictureShowsWhileAGalleryDecodeRuns) {
    FATImage image({{"a.png", largeFlatPicture(0)}, {"b.png", largeFlatPicture(1)}});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    auto a = w.row("a.png"), b = w.row("b.png");
    ASSERT_TRUE(a && b);
    GalleryDecodeHold hold;
    w.browser->setMode(BrowserMode::gallery);
    GalleryView* gallery = w.browser->gallery();
    ASSERT_TRUE(spinUntil([&] {
        return hold.held().size() == 1 && Background::runningPreviewWork() == 1 &&
               Background::waitingPreviewWork() == 1;
    }));
    const FileNodePtr held = hold.held().front() == a->size ? a : b;
    const FileNodePtr other = held == a ? b : a;

    SingleFilePreview* view = w.select(other);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(spinUntil([view] { return !view->loading(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->previewContent(), view->imageView());
    ASSERT_TRUE(gallery->cell(held->id));
    EXPECT_FALSE(gallery->cell(held->id)->image);

    hold.release();
    ASSERT_TRUE(spinUntil([&] { return gallery->loadsInFlight() == 0; }));
    for (auto& node : {a, b}) {
        ASSERT_TRUE(gallery->cell(node->id)) << node->name;
        EXPECT_TRUE(gallery->cell(node->id)->image) << node->name;
        EXPECT_FALSE(gallery->cell(node->id)->broken) << node->name;
        EXPECT_EQ(Preview::verdict(node->id), Preview::Verdict::none) << node->name;
    }
}

// A folder whose large pictures sort before its small ones, in the gallery:
// the first large picture's decode runs, held by the test between the pieces
// it reads with the turn of the large decodes, and the second waits for that
// turn. The small cells on screen get their thumbnails meanwhile, the
// waiting decode having left its thread to them; once released, every cell
// on screen has its thumbnail.
TEST(BrowserWindow, SmallPicturesDoNotWaitForLargeOnes) {
    std::vector<std::pair<std::string, Bytes>> files = {{"a1.png", largeFlatPicture(0)},
                                                        {"a2.png", largeFlatPicture(1)}};
    for (int i = 10; i < 40; ++i) files.push_back({"b" + std::to_string(i) + ".jpg", smallPhoto(i)});
    FATImage image(files);
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    GalleryDecodeHold hold([](const Preview::PictureFile& file) { return file.extension == "png"; });
    w.browser->setMode(BrowserMode::gallery);
    GalleryView* gallery = w.browser->gallery();
    ASSERT_TRUE(spinUntil([&] { return hold.held().size() == 1; }));
    std::vector<FileNodePtr> large, small;
    for (auto& node : w.browser->rows())
        if (gallery->cell(node->id)) (node->fileExtension() == "png" ? large : small).push_back(node);
    ASSERT_EQ(large.size(), 2u);
    ASSERT_GE(small.size(), 4u);
    auto shows = [&](const FileNodePtr& node) {
        auto* cell = gallery->cell(node->id);
        return cell && cell->image && !cell->broken;
    };
    EXPECT_TRUE(spinUntil([&] { return std::all_of(small.begin(), small.end(), shows); }, std::chrono::seconds(30)));
    EXPECT_EQ(hold.held().size(), 1u);
    for (auto& node : large) EXPECT_FALSE(shows(node)) << node->name;

    hold.release();
    ASSERT_TRUE(spinUntil([&] { return gallery->loadsInFlight() == 0; }, std::chrono::seconds(60)));
    for (auto& node : large) EXPECT_TRUE(shows(node)) << node->name;
    for (auto& node : small) EXPECT_TRUE(shows(node)) << node->name;
}

// In the window: a decode that fails by an error of the program, in the pane
// and in the gallery, leaves the pane saying so in Danish and the cell its
// symbol, and the window lives on; the picture shows once it decodes.
TEST(BrowserWindow, ADecodeThatFailsSaysSoAndTheWindowLivesOn) {
    PictureWindow window;
    if (!window.w) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow& w = *window.w;
    const FileNodePtr& picture = window.picture;
    ASSERT_TRUE(picture);
    {
        Replaced<std::function<void(const Preview::PictureFile&, int)>> failing(
            Preview::decodeBegins, [](const Preview::PictureFile&, int) { throw std::runtime_error("decode"); });
        SingleFilePreview* view = w.select(picture);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(settled(view));
        EXPECT_FALSE(view->image());
        EXPECT_FALSE(view->broken());
        EXPECT_EQ(view->copyProblem(), "Der opstod en fejl i programmet.");
        ASSERT_NE(view->notice(), nullptr);
        EXPECT_EQ(view->notice()->titleLabel()->text(), "Forhåndsvisningen kunne ikke laves");
        EXPECT_EQ(view->notice()->messageLabel()->text(), "Der opstod en fejl i programmet.");
        // The notice fits in the pane of the smallest window, its title wrapped.
        w.view->resize(1220, 700);
        drainEvents();
        EXPECT_LE(view->notice()->mapTo(view, QPoint(view->notice()->width(), 0)).x(), view->viewport()->width());

        w.browser->setMode(BrowserMode::gallery);
        GalleryView* gallery = w.browser->gallery();
        ASSERT_TRUE(spinUntil([&] {
            auto* cell = gallery->cell(picture->id);
            return cell && !cell->loading;
        }));
        EXPECT_FALSE(gallery->cell(picture->id)->image);
        EXPECT_FALSE(gallery->cell(picture->id)->broken);
        Background::previewQueue().waitForDone();
    }
    EXPECT_TRUE(w.view->isVisible());
    EXPECT_EQ(Preview::verdict(picture->id), Preview::Verdict::none);
    w.browser->setSelection({});
    drainEvents();
    SingleFilePreview* again = w.select(picture);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(settled(again));
    EXPECT_TRUE(again->image());
}

// In the window: a preview that cannot be made says so. A damaged PDF and an
// MP4 cut off before its index are copied, their viewers cannot open them,
// and the pane says the file could not be shown, not that it is damaged, with
// no player stuck at its start. A damaged PDF over 40 MiB, asked for with the
// button, says the same, and the button goes.
TEST(BrowserWindow, APreviewThatCannotBeMadeSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "Qt's PDF and video views keep allocations past the end";
#endif
    Bytes large = damagedPDF(100000);
    large.resize(SingleFilePreview::automaticLimit + 1048576, 0);
    FATImage image({{"skadet.pdf", damagedPDF(200000)}, {"afbrudt.mp4", previewFixture("cut.mp4")},
                    {"stor.pdf", large}},
                   120000);
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    const QString title = QStringLiteral("Filen kunne ikke vises");
    const QString message =
        QStringLiteral("Forhåndsvisningen kunne ikke åbne den. Kopien kan åbnes i standardprogrammet med Åbn.");
    auto saysNotShown = [](SingleFilePreview* view) {
        return spinUntil([view] { return view->notice() != nullptr; }, std::chrono::seconds(30));
    };

    for (const char* name : {"skadet.pdf", "afbrudt.mp4"}) {
        SCOPED_TRACE(name);
        auto node = w.row(name);
        ASSERT_TRUE(node);
        auto* view = w.select(node);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(viewed(view));
        ASSERT_TRUE(saysNotShown(view));
        EXPECT_EQ(view->notice()->kind(), Callout::Kind::info);
        EXPECT_EQ(view->notice()->titleLabel()->text(), title);
        EXPECT_EQ(view->notice()->messageLabel()->text(), message);
        EXPECT_TRUE(view->notice()->isVisible());
        EXPECT_FALSE(view->broken());
        EXPECT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::other);
        EXPECT_EQ(view->quickLookView()->player(), nullptr);
        EXPECT_NE(view->previewContent(), view->quickLookView());
        EXPECT_TRUE(view->previewContent()->isVisible());
        EXPECT_TRUE(view->openButton()->isVisible());
    }

    auto* view = w.select(w.row("stor.pdf"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(settled(view));
    EXPECT_FALSE(view->quickLookURL());
    ASSERT_NE(view->manualLoadButton(), nullptr);
    EXPECT_TRUE(view->manualLoadButton()->isVisible());
    EXPECT_EQ(view->notice(), nullptr);
    QTest::mouseClick(view->manualLoadButton(), Qt::LeftButton);
    ASSERT_TRUE(viewed(view));
    ASSERT_TRUE(saysNotShown(view));
    EXPECT_EQ(view->notice()->titleLabel()->text(), title);
    EXPECT_EQ(view->quickLookView()->kind(), QuickLookView::Kind::other);
    EXPECT_NE(view->previewContent(), view->quickLookView());
    EXPECT_FALSE(view->manualLoadButton()->isVisible());
    EXPECT_TRUE(view->openButton()->isVisible());
}

// In the window: Return in the gallery opens the selected folder and previews
// a file as in the list; the breadcrumb's buttons are as wide as their titles
// and the current folder keeps its whole name; a selected row's name and icon
// take the highlighted text's colour.
TEST(BrowserWindow, GalleryReturnBreadcrumbAndSelectedRows) {
    // The icon theme as the program sets it up; icons drawn without it earlier go.
    Style::setUpApplicationLook();
    QPixmapCache::clear();
    FATImage image({{"slettet.txt", Bytes(3000, 'x')}});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    TempDir dir;
    writeFile(dir.file("a.txt"), std::string_view("a"));
    const std::string longName = "Et meget langt navn paa en mappe med billeder fra sommerferien i Skagen";
    ASSERT_TRUE(image.tool("mmd", "::Mappe"));
    ASSERT_TRUE(image.tool("mmd", "'::Mappe/" + longName + "'"));
    ASSERT_TRUE(image.tool("mmd", "'::Mappe/" + longName + "/Fundne'"));
    ASSERT_TRUE(image.tool("mcopy", "'" + dir.file("a.txt") + "' '::Mappe/a.txt'"));
    ASSERT_TRUE(image.tool("mdel", "::slettet.txt"));
    const QStringList plainNames{"Billeder", "Dokumenter", "Sikkerhedskopi", "Kvitteringer", "Musik", "Regnskab"};
    for (const QString& name : plainNames) ASSERT_TRUE(image.tool("mmd", "::" + name.toStdString()));
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    BrowserView& browser = *w.browser;
    const FileNodePtr root = browser.folder();

    // Return in the gallery: a folder opens, a file is previewed.
    browser.setMode(BrowserMode::gallery);
    drainEvents();
    GalleryView* gallery = browser.gallery();
    ASSERT_TRUE(gallery->isVisible());
    FileNodePtr folder = w.row("Mappe");
    ASSERT_TRUE(folder);
    browser.setSelection({folder->id});
    gallery->setFocus();
    QTest::keyClick(gallery, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(browser.folder(), folder);
    FileNodePtr file = w.row("a.txt");
    ASSERT_TRUE(file);
    browser.setSelection({file->id});
    QTest::keyClick(gallery, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(browser.folder(), folder);
    ASSERT_NE(browser.previewPane()->single(), nullptr);
    EXPECT_EQ(browser.previewPane()->single()->node(), file);

    // The breadcrumb of Rod › Mappe: each button as wide as its title, side by side.
    browser.setFolder(folder);
    drainEvents();
    auto buttons = browser.breadcrumb()->buttons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(browser.breadcrumb()->titles(), (QStringList{"Rod", "Mappe"}));
    for (auto* button : buttons) EXPECT_EQ(button->width(), button->sizeHint().width());
    EXPECT_LE(buttons[1]->x() - buttons[0]->geometry().right(), 30);
    // With room to spare, a folder's title is shown whole, whatever the
    // fraction of a pixel its width ends in.
    browser.setFolder(root);
    drainEvents();
    for (const QString& name : plainNames) {
        FileNodePtr named = w.row(name.toStdString());
        ASSERT_TRUE(named) << name.toStdString();
        browser.setFolder(named);
        drainEvents();
        auto* button = browser.breadcrumb()->buttons().back();
        EXPECT_EQ(button->fontMetrics().elidedText(name, Qt::ElideMiddle, button->width() - 4).toStdString(),
                  name.toStdString());
        browser.setFolder(root);
        drainEvents();
    }
    browser.setFolder(folder);
    drainEvents();
    // Rod › … › the long name › the current folder, in less room than their
    // titles need: the current folder keeps its whole name, its parent gives way.
    FileNodePtr deep = w.row(longName);
    ASSERT_TRUE(deep);
    browser.setFolder(deep);
    drainEvents();
    FileNodePtr current = w.row("Fundne");
    ASSERT_TRUE(current);
    browser.setFolder(current);
    drainEvents();
    Breadcrumb* crumbs = browser.breadcrumb();
    buttons = crumbs->buttons();
    ASSERT_EQ(buttons.size(), 3u);
    ASSERT_LT(crumbs->width(), crumbs->sizeHint().width());
    EXPECT_EQ(buttons[2]->width(), buttons[2]->sizeHint().width());
    EXPECT_LT(buttons[1]->width(), buttons[1]->sizeHint().width());
    EXPECT_LE(buttons[2]->geometry().right(), crumbs->width());

    // Selected rows in the table: the deleted file's red name and the folder's
    // accent icon give way to the highlighted text's colour.
    browser.setFolder(root);
    browser.setMode(BrowserMode::list);
    drainEvents();
    FileNodePtr deleted;
    for (auto& node : browser.rows())
        if (node->status == EntryStatus::deleted) deleted = node;
    ASSERT_TRUE(deleted);
    FileNodePtr shownFolder = w.row("Mappe");
    ASSERT_TRUE(shownFolder);
    browser.setSelection({deleted->id, shownFolder->id});
    drainEvents();
    FileTable* table = browser.table();
    const QImage picture = table->viewport()->grab().toImage();
    const QColor highlighted = table->palette().color(QPalette::HighlightedText);
    auto rectOf = [&](const FileNodePtr& node) {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            QModelIndex index = table->model()->index(row, 0);
            if (index.data(Qt::DisplayRole).toString().toStdString() == node->name) return table->visualRect(index);
        }
        return QRect();
    };
    auto count = [&](QRect area, const QColor& colour) {
        area = area.intersected(picture.rect());
        int n = 0;
        const qreal ratio = picture.devicePixelRatio();
        for (int y = static_cast<int>(area.top() * ratio); y <= static_cast<int>(area.bottom() * ratio); ++y)
            for (int x = static_cast<int>(area.left() * ratio); x <= static_cast<int>(area.right() * ratio); ++x) {
                QColor c = picture.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                    std::abs(c.blue() - colour.blue()) < 40)
                    ++n;
            }
        return n;
    };
    const QRect deletedRow = rectOf(deleted);
    ASSERT_TRUE(deletedRow.isValid());
    EXPECT_EQ(count(deletedRow, Style::Colors::red), 0);
    EXPECT_GT(count(deletedRow, highlighted), 0);
    const QRect folderRow = rectOf(shownFolder);
    ASSERT_TRUE(folderRow.isValid());
    // The icon's 16 points after the cell's inset of 4.
    EXPECT_GT(count(QRect(folderRow.left() + 4, folderRow.top(), 16, folderRow.height()), highlighted), 0);
}

// The breadcrumb as drawn in the window, at widths where the parent's title
// has to give way and at wider ones: a chevron stands as far from the title after it as from
// the one before it, and a shortened title fills its button, with no gap
// between its last letter and the next chevron.
TEST(BrowserWindow, BreadcrumbSpacesItsChevronsAndShortensWithoutGaps) {
    Style::setUpApplicationLook();
    QPixmapCache::clear();
    FATImage image({});
    if (image.path.empty()) GTEST_SKIP() << "mkfs.vfat or mcopy is missing";
    const std::string parent = "Fjerde mappe med ferie og familie", current = "Billeder fra sommerferien i Skagen";
    ASSERT_TRUE(image.tool("mmd", "::Mappe"));
    ASSERT_TRUE(image.tool("mmd", "'::Mappe/" + parent + "'"));
    ASSERT_TRUE(image.tool("mmd", "'::Mappe/" + parent + "/" + current + "'"));
    BrowserWindow w(image.path);
    ASSERT_NE(w.browser, nullptr);
    BrowserView& browser = *w.browser;
    for (const std::string& name : {std::string("Mappe"), parent, current}) {
        FileNodePtr folder = w.row(name);
        ASSERT_TRUE(folder) << name;
        browser.setFolder(folder);
        drainEvents();
    }
    Breadcrumb* crumbs = browser.breadcrumb();
    const QStringList titles{"Rod", "…", QString::fromStdString(parent), QString::fromStdString(current)};
    ASSERT_EQ(crumbs->titles(), titles);

    // The columns of a picture in which something is drawn over the background.
    auto inked = [](const QImage& picture, int from, int to) {
        const QColor background = picture.pixelColor(0, 0);
        std::vector<int> columns;
        for (int x = std::max(0, from); x < std::min(to, picture.width()); ++x)
            for (int y = 0; y < picture.height(); ++y) {
                QColor c = picture.pixelColor(x, y);
                if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                        std::abs(c.blue() - background.blue()) > 60) {
                    columns.push_back(x);
                    break;
                }
            }
        return columns;
    };
    int elidedSeen = 0;
    for (int width = 1220; width <= 1800; width += 6) {
        SCOPED_TRACE(width);
        w.view->resize(width, 900);
        drainEvents();
        std::vector<QWidget*> items;
        for (QWidget* child : crumbs->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible()) items.push_back(child);
        std::sort(items.begin(), items.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        // Where the bar is too narrow for even the shortest titles the first
        // items are left out: the row never runs past its end, and it ends
        // with the current folder.
        ASSERT_FALSE(items.empty());
        ASSERT_LE(items.size(), 7u);
        EXPECT_LT(items.back()->geometry().right(), crumbs->width());
        EXPECT_EQ(items.back(), crumbs->buttons().back());
        EXPECT_TRUE(qobject_cast<CrumbButton*>(items.front()));
        const QImage picture = crumbs->grab().toImage();
        ASSERT_EQ(picture.devicePixelRatio(), 1.0);
        for (size_t i = 1; i + 1 < items.size(); ++i) {
            if (!qobject_cast<SymbolView*>(items[i])) continue;
            auto before = inked(picture, items[i - 1]->x(), items[i - 1]->geometry().right() + 1);
            auto chevron = inked(picture, items[i]->x(), items[i]->geometry().right() + 1);
            auto after = inked(picture, items[i + 1]->x(), items[i + 1]->geometry().right() + 1);
            ASSERT_FALSE(before.empty() || chevron.empty() || after.empty());
            const int leftGap = chevron.front() - before.back() - 1, rightGap = after.front() - chevron.back() - 1;
            EXPECT_GE(rightGap, 4) << i;
            EXPECT_LE(std::abs(leftGap - rightGap), 3) << i << ": " << leftGap << " before, " << rightGap << " after";
        }
        for (CrumbButton* button : crumbs->buttons()) {
            if (!button->isVisible() || button->width() >= button->sizeHint().width()) continue;
            ++elidedSeen;
            auto drawn = inked(picture, button->x(), button->geometry().right() + 1);
            ASSERT_FALSE(drawn.empty());
            // The button's own margin of 2 and a column of rounding, no more.
            EXPECT_LE(button->geometry().right() - drawn.back(), 4) << button->fullText().toStdString();
        }
    }
    EXPECT_GT(elidedSeen, 0);
}

TEST(QuickLookView, FindsWhatEachFileHolds) {
    // Files of the carving corpus, by their place in its image.
    auto source = openFixture("carve");
    struct Case {
        uint64_t offset, size;
        const char* name;
        QuickLookView::Kind kind;
    };
    const Case cases[] = {
        {12656426, 27606, "letter.pdf", QuickLookView::Kind::pdf},
        {20437504, 52964, "tone.wav", QuickLookView::Kind::media},
        {17036612, 26592, "clip.mp4", QuickLookView::Kind::media},
        {4548486, 15086, "icon.ico", QuickLookView::Kind::image},
        {959301, 1670, "data.xml", QuickLookView::Kind::text},
        {21074634, 32156, "bundle.zip", QuickLookView::Kind::other},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = FileNode::make(c.name, false, c.size, EntryStatus::carved, Recoverability::good,
                                   std::vector<Extent>{{c.offset, c.size}});
        auto copy = Preview::extract(*node, *source, dir.path());
        ASSERT_TRUE(copy);
        auto prepared = QuickLookView::prepare(*copy);
        EXPECT_EQ(prepared.kind, c.kind);
        EXPECT_EQ(prepared.image.has_value(), c.kind == QuickLookView::Kind::image);
        if (c.kind == QuickLookView::Kind::text) {
            EXPECT_TRUE(prepared.text.text.startsWith("<?xml"));
        }
    }

    // Text is read a slice at a time. In the shown text NUL and other control
    // characters are visible symbols, line breaks (CR LF too) and tabs stay, a
    // line longer than the limit is cut; bytes that are not UTF-8 are Latin-1.
    Bytes latin(QuickLookView::textLimit + 100, 'a');
    const Bytes head = {0xE6, 0, '\t', 0x07, '\r', '\n', 'b', '\n'};
    std::copy(head.begin(), head.end(), latin.begin());
    writeFile(dir.file("lang.txt"), latin);
    auto text = QuickLookView::prepare(dir.file("lang.txt"));
    EXPECT_EQ(text.kind, QuickLookView::Kind::text);
    const auto& first = text.text;
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.next.offset, QuickLookView::textLimit);
    EXPECT_TRUE(first.next.latin1);
    EXPECT_TRUE(first.text.startsWith(QString::fromUtf8("æ·\t\uFFFD\nb\naaa"))) << first.text.left(10).toStdString();
    const QStringList lines = first.text.split(QLatin1Char('\n'));
    for (const auto& line : lines) EXPECT_LE(line.size(), QuickLookView::lineLimit);
    EXPECT_EQ(lines[2].size(), QuickLookView::lineLimit);
    auto rest = QuickLookView::readText(dir.file("lang.txt"), first.next);
    EXPECT_FALSE(rest.more);
    EXPECT_EQ((first.text + rest.text).count(QLatin1Char('a')), QuickLookView::textLimit + 100 - 8);

    // A UTF-8 character that a slice's end cuts in two is read whole by the next.
    Bytes utf8(QuickLookView::textLimit - 1, 'x');
    for (int byte : {0xC3, 0xA6, 0x0A}) utf8.push_back(static_cast<uint8_t>(byte));  // "æ\n"
    writeFile(dir.file("utf8.txt"), utf8);
    auto start = QuickLookView::readText(dir.file("utf8.txt"), {});
    ASSERT_TRUE(start.more);
    EXPECT_FALSE(start.next.latin1);
    EXPECT_EQ(start.next.offset, QuickLookView::textLimit - 1);
    EXPECT_EQ(QuickLookView::readText(dir.file("utf8.txt"), start.next).text, QString::fromUtf8("æ\n"));
}

TEST(QuickLookView, ShowsPDFsAndPlaysMediaOffscreen) {
#if defined(__SANITIZE_ADDRESS__)
    // Qt 6.4's PDF view (its touch scroller) and FFmpeg's allocator under the
    // media player each keep a block to the end of the process, and through
    // them some forty blocks of Qt's backing stores, paint engines and
    // decoder threads. This leak check does not walk again from suppressed
    // blocks, so only suppressions as wide as Qt's painting would quiet it.
    GTEST_SKIP() << "Qt's PDF and video views keep allocations past the end";
#endif
    auto source = openFixture("carve");
    TempDir dir;
    auto copyOf = [&](uint64_t offset, uint64_t size, const char* name) {
        auto node = FileNode::make(name, false, size, EntryStatus::carved, Recoverability::good,
                                   std::vector<Extent>{{offset, size}});
        return Preview::extract(*node, *source, dir.path()).value_or("");
    };
    QuickLookView view;
    view.resize(300, 260);
    view.show();
    view.setURL(copyOf(12656426, 27606, "letter.pdf"));
    ASSERT_TRUE(spinUntil([&] { return view.kind() != QuickLookView::Kind::none; }));
    ASSERT_NE(view.pdfDocument(), nullptr);
    EXPECT_EQ(view.pdfDocument()->status(), QPdfDocument::Status::Ready);
    EXPECT_GE(view.pdfDocument()->pageCount(), 1);
    drainEvents();

    // Playing needs no sound device and no screen; the view goes without hanging.
    for (auto [offset, size, name] : {std::tuple{20437504ull, 52964ull, "tone.wav"},
                                      std::tuple{17036612ull, 26592ull, "clip.mp4"}}) {
        SCOPED_TRACE(name);
        auto path = copyOf(offset, size, name);
        view.setURL(path);
        EXPECT_EQ(view.url(), path);
        ASSERT_TRUE(spinUntil([&] { return view.kind() != QuickLookView::Kind::none; }));
        ASSERT_EQ(view.kind(), QuickLookView::Kind::media);
        ASSERT_NE(view.player(), nullptr);
        QTest::mouseClick(view.playButton(), Qt::LeftButton);
        spinUntil([&] { return view.player()->position() > 0 || view.player()->error() != QMediaPlayer::NoError; },
                  std::chrono::seconds(5));
        drainEvents();
    }
    // The same file again keeps its viewer.
    auto* player = view.player();
    view.setURL(view.url());
    EXPECT_EQ(view.player(), player);
}
