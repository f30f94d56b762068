// A person's journey through the real program: the window that main makes,
// driven through its own widgets under a display server, step after step,
// with a picture of the window after each step. Exits 0 when every step
// held, 1 at the first that did not, naming it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QTreeView>
#include <QPixmap>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QListWidget>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>

#include <fcntl.h>
#include <unistd.h>

#include "LoopDisk.h"
#include "SovantaApp/BrowserView/BrowserView.h"
#include "SovantaApp/BrowserView/FileTable.h"
#include "SovantaApp/BrowserView/FolderTree.h"
#include "SovantaApp/BrowserView/GalleryView.h"
#include "SovantaApp/ContentView.h"
#include "SovantaApp/DiskDetailView.h"
#include "SovantaApp/ImagingViews/ImagingView.h"
#include "SovantaApp/Models/AppModel.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/Preview.h"
#include "SovantaApp/PreviewPane.h"
#include "SovantaApp/SectorView.h"
#include "SovantaApp/SessionView/DeepScanCard.h"
#include "SovantaApp/SessionView/OverviewView.h"
#include "SovantaApp/SessionView/SessionView.h"
#include "SovantaApp/Sheets/ImagingSetupSheet.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "SovantaApp/SovantaApp.h"
#include "SovantaApp/Threads.h"

namespace fs = std::filesystem;
using namespace sovanta;
using namespace sovanta::app;

namespace {

// The only exception type that require and waitFor throw; run catches any std::exception, so a
// library error such as a failed number parse also ends the journey at that step.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text names what should hold, not what went wrong, so a FAIL line reads as the expectation
// that broke.
void require(bool condition, const std::string& what) {
    if (!condition) throw Failure(what);
}

// Processes events until done() holds; fails the step after the bound.
void waitFor(const std::function<bool()>& done, const std::string& what,
             std::chrono::seconds bound = std::chrono::seconds(120)) {
    // Uses the steady clock, so a change of the wall clock cannot shorten or stretch the bound.
    // The default of 120 seconds leaves room for whole scans and copies.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw Failure("timed out waiting for " + what);
        // Running the event loop here is what lets queued signals and background results reach the
        // model and widgets that done() reads. Without it the condition could never change on this
        // thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The short sleep keeps the loop from spinning at full speed when no events are waiting.
        QThread::msleep(2);
    }
}

// Has no condition: it runs the event loop for a fixed time, so repaints and layout land before a
// picture is taken. run calls it with the default 300 ms after every step.
void settle(int milliseconds = 300) {
    // Measured on the steady clock, like waitFor's deadline.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

// Returns the first visible descendant of type T, in findChildren order, or null. Hidden widgets
// of the same type, such as pages not on screen, are passed over.
template <class T>
T* findVisible(QWidget* root) {
    // findChildren searches recursively, so widgets nested at any depth are found.
    for (T* widget : root->findChildren<T*>())
        if (widget->isVisible()) return widget;
    return nullptr;
}

// A copy of a fixture image on a read-only loop device: a disk of this
// machine, gone with this process however the process ends.
std::unique_ptr<test::LoopDisk> attachCopy(const fs::path& image) {
    // A name of its own: the disk list names a loop device after its file.
    auto loop = std::make_unique<test::LoopDisk>(image, test::LoopDisk::Access::readOnly,
                                                 "journey-" + image.filename().string());
    // A device that could not be attached fails the step here, before any step relies on it.
    if (!loop->ready()) throw Failure("the fixture's copy is attached as a loop device");
    return loop;
}

// The blocks of a GNU ddrescue mapfile: position, size and status character.
struct MapBlock {
    // The start and length of a block as the mapfile writes them. The status stays '?' only if it
    // is never set.
    uint64_t pos = 0, size = 0;
    char status = '?';
};

// Skips blank lines and '#' comment lines, then drops the first remaining line. Every later line
// must have a one-character third field. With base 0, std::stoull reads a "0x" prefix as
// hexadecimal and plain digits as decimal, so both forms parse; text that is no number throws, and
// run reports that as a failed step.
std::vector<MapBlock> readMapfile(const fs::path& path) {
    std::ifstream in(path);
    require(in.good(), "the mapfile " + path.string() + " reads");
    std::vector<MapBlock> blocks;
    bool statusLine = true;
    std::string line;
    while (std::getline(in, line)) {
        // Checked before parsing, so comment lines never reach the field checks.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string first, second, third;
        fields >> first >> second >> third;
        // The first line that is no comment is the copy's position and pass.
        if (statusLine) {
            statusLine = false;
            continue;
        }
        // A line with fewer than three fields leaves third empty and fails here, as does a
        // multi-character status.
        require(third.size() == 1, "a mapfile line of three fields: " + line);
        blocks.push_back({std::stoull(first, nullptr, 0), std::stoull(second, nullptr, 0), third[0]});
    }
    return blocks;
}

// Drives one MainWindow and its AppModel through the steps in order. Each step leaves the window
// in the state the next one expects: deepScan stores fat32_ for browse, diskPage attaches loop_,
// and imagingSheet picks imageFile_ for the imaging steps after it. All work happens on the GUI
// thread; waiting is done by running the event loop.
class Journey {
public:
    // disk, diskManifest: the fixture put on a loop device and imaged.
    Journey(MainWindow& window, AppModel& model, fs::path pictures, fs::path image, fs::path manifest,
            fs::path disk, fs::path diskManifest)
        : window_(window), model_(model), pictures_(std::move(pictures)), image_(std::move(image)),
          manifest_(std::move(manifest)), disk_(std::move(disk)), diskManifest_(std::move(diskManifest)) {}

    // Runs the steps one by one and stops at the first that throws. After each step it settles and
    // saves a picture named after the step. It returns 0 or 1 and cleans up on both paths.
    int run() {
        std::vector<std::pair<std::string, std::function<void()>>> steps = {
            {"start", [this] { startPage(); }},
            {"open", [this] { openImage(); }},
            {"deep-scan", [this] { deepScan(); }},
            {"browse", [this] { browse(); }},
            {"search", [this] { searchFiles(); }},
            {"filter", [this] { filterLost(); }},
            {"gallery", [this] { gallery(); }},
            {"preview", [this] { previewPicture(); }},
            {"recover-sheet", [this] { openRecoverSheet(); }},
            {"recovered", [this] { recoverFolder(); }},
            {"sectors", [this] { sectors(); }},
            {"close", [this] { closeSession(); }},
        };
        // Imaging needs a disk: a loop device, which only root can make.
        std::vector<std::pair<std::string, std::function<void()>>> imaging = {
            {"disk-page", [this] { diskPage(); }},
            {"imaging-sheet", [this] { imagingSheet(); }},
            {"imaging-paused", [this] { startAndPause(); }},
            {"imaging-stopped", [this] { stopImaging(); }},
            {"imaging-resumed", [this] { resumeImaging(); }},
            {"image-scanned", [this] { scanImage(); }},
            {"image-closed", [this] { closeImageSession(); }},
            {"disk-session", [this] { scanDisk(); }},
            {"session-imaging", [this] { imageFromSession(); }},
        };
        // The nine imaging steps are added only when test::isRoot holds. Without root the journey
        // can still pass on the first twelve.
        if (test::isRoot())
            steps.insert(steps.end(), imaging.begin(), imaging.end());
        else
            std::printf("skip the imaging steps: making a loop device needs root\n");
        // The numbering runs across both lists, so the first imaging step is 13 when it is
        // included.
        int number = 0;
        for (auto& [name, step] : steps) {
            ++number;
            // A zero is added below 10, so labels run "01-start" … "12-close" (or
            // "21-session-imaging") and the pictures sort in step order.
            std::string label = (number < 10 ? "0" : "") + std::to_string(number) + "-" + name;
            try {
                // A step signals failure only by throwing; returning normally counts as success.
                step();
                // The picture of a passed step is taken after this settle, so it shows the window
                // once pending repaints are done.
                settle();
                picture(label);
                std::printf("ok   %s\n", label.c_str());
            } catch (const std::exception& error) {
                // The failed state is pictured before cleanUp changes anything.
                picture(label + "-failed");
                std::printf("FAIL %s: %s\n", label.c_str(), error.what());
                // Cleanup runs before returning, so a failed step leaves no copy running, no
                // damage variable set and no loop device attached. The remaining steps are not
                // run.
                cleanUp();
                return 1;
            }
        }
        cleanUp();
        return 0;
    }

private:
    // The window, and any sheet over it, as PNG files.
    void picture(const std::string& label) {
        // The picture file is named after the label in the pictures folder.
        window_.grab().save(QString::fromStdString((pictures_ / (label + ".png")).string()));
        // A modal sheet is a separate window, so window_.grab() does not include it; it is grabbed
        // into its own "-sheet" file.
        if (QWidget* sheet = QApplication::activeModalWidget(); sheet && sheet != &window_)
            sheet->grab().save(QString::fromStdString((pictures_ / (label + "-sheet.png")).string()));
    }

    // The last session in the model's list is the one the steps work on. The step fails if no
    // session is open.
    SessionPtr session() const {
        require(!model_.sessions().empty(), "a session is open");
        // Returns a shared pointer copy, so the caller keeps it even if the list changes.
        return model_.sessions().back();
    }

    void startPage() {
        // Waits for the window to be visible and for its content to hold a page; the key is
        // checked only after that.
        waitFor([this] { return window_.isVisible() && window_.content()->page(); }, "the window");
        require(window_.content()->pageKey() == "welcome", "the start page is shown first");
    }

    // Through the open panel, as the user would: the menu command, the panel
    // answered with the image's path.
    void openImage() {
        // The real open panel is checked first. After that, Panels::openFile is replaced, so the
        // second trigger gets the image's path without any dialog.
        openPanelSpeaksDanish();
        std::string path = image_.string();
        // The hook stays replaced afterwards: any later open command in this process answers with
        // this path.
        Panels::openFile = [path](const Panels::OpenFile&) { return std::optional<std::string>(path); };
        window_.openImageAction()->trigger();
        waitFor([this] { return !model_.sessions().empty(); }, "the session");
        // The page key is checked only after the quick scan has finished.
        waitFor([this] { return std::holds_alternative<phase::Finished>(session()->quick()); }, "the quick scan");
        // The session page's key is "session:" followed by the session's id.
        require(window_.content()->pageKey() == "session:" + session()->id.string(), "the session's page is shown");
    }

    // The program's own open panel, in the image's folder: Qt's texts in it
    // are Danish, its dates too; then it is cancelled.
    void openPanelSpeaksDanish() {
        // Puts the system panel back in case an earlier step replaced the hook.
        Panels::openFile = Panels::systemOpenFile;
        const QFileInfo image(QString::fromStdString(image_.string()));
        // Stays as set if no file dialog is modal when the timer fires, so the step then fails
        // with this text.
        std::string problem = "the open panel was not shown";
        // The zero-delay timer runs from inside whatever event loop is running while the panel is
        // open, and inspects the modal file dialog there. It captures problem and image by
        // reference; the require below reads problem after trigger returns.
        QTimer::singleShot(0, &window_, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Points the dialog at the image's folder, so the fixture file appears in its listing.
            dialog->setDirectory(image.absolutePath());
            // The detailed file list is looked up by its object name. If it is missing, the
            // polling loop is skipped, the date stays empty, and the comparison below fails.
            auto* files = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QString date;
            QElapsedTimer waited;
            waited.start();
            // Polls for up to 30 seconds. The loop leaves early only once the file's row exists
            // and its date text is not empty.
            while (files && waited.elapsed() < 30000) {
                QApplication::processEvents(QEventLoop::AllEvents, 50);
                QAbstractItemModel* model = files->model();
                // The dialog's file model fills asynchronously; an empty listing means polling
                // again.
                if (model->rowCount(files->rootIndex()) == 0) continue;
                // Finds the row whose name matches the image's file name exactly, searching from
                // the first row of the shown folder.
                const QModelIndexList found = model->match(model->index(0, 0, files->rootIndex()), Qt::DisplayRole,
                                                           image.fileName(), 1, Qt::MatchExactly);
                if (!found.isEmpty()) {
                    // The fourth column of the row is the one read as the file's date.
                    date = found.front().siblingAtColumn(3).data().toString();
                    if (!date.isEmpty()) break;
                }
            }
            // The expected text is the file's modification time in Danish short format. A match
            // shows that the dialog formats dates with the Danish locale.
            const QString expected = QLocale(QLocale::Danish, QLocale::Denmark)
                                         .toString(image.lastModified(), QLocale::ShortFormat);
            // Empty when the dialog has no button box or no Cancel button, which then fails the
            // check below.
            const QString cancel =
                buttons && buttons->button(QDialogButtonBox::Cancel) ? buttons->button(QDialogButtonBox::Cancel)->text()
                                                                    : QString();
            // The date is checked first, so only one problem is reported even if both are wrong.
            if (date != expected)
                problem = "the open panel's date reads \"" + date.toStdString() + "\", not \"" + expected.toStdString() + "\"";
            else if (cancel != QStringLiteral("Annuller"))
                problem = "the open panel's cancel button reads \"" + cancel.toStdString() + "\"";
            else
                problem.clear();
            // The dialog is rejected whatever the checks found, so the open command returns
            // without opening anything.
            dialog->reject();
        });
        window_.openImageAction()->trigger();
        // problem is empty only when both the date and the cancel text matched.
        require(problem.empty(), problem);
    }

    template <class T>
    T* visible() const {
        T* widget = findVisible<T>(&window_);
        // typeid(T).name() is implementation-defined and may be a mangled name; it only labels the
        // failure.
        require(widget != nullptr, std::string("a visible ") + typeid(T).name());
        return widget;
    }

    // A page made just now is shown once the event loop has run.
    template <class T>
    T* shown(const std::string& what) const {
        // Waits for any visible widget of the type, then fetches it through visible.
        waitFor([this] { return findVisible<T>(&window_) != nullptr; }, what);
        return visible<T>();
    }

    void click(QAbstractButton* button, const std::string& what) {
        // A missing, hidden or disabled button fails the step with its name, instead of a click
        // that silently does nothing.
        require(button && button->isVisible() && button->isEnabled(), what + " can be pressed");
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // The manifest's rows of the first volume (p1, FAT32): path below the
    // volume's root, status and SHA-256 of the files.
    struct Row {
        // Paths are relative to the first volume's root, as they stand after the "p1:" prefix.
        std::string path, status, sha256;
    };
    // Reads the tab-separated manifest and keeps lines with at least four fields whose first field
    // starts with "p1:". Folders (ending in "/") and rows whose third field is "-" are skipped.
    // For example, "p1:Ålborg tur/slet mig.txt" gives the path "Ålborg tur/slet mig.txt". The
    // second field is not used.
    std::vector<Row> manifestFiles() const {
        std::vector<Row> rows;
        QFile file(QString::fromStdString(manifest_.string()));
        require(file.open(QIODevice::ReadOnly), "the manifest reads");
        for (const QByteArray& line : file.readAll().split('\n')) {
            QList<QByteArray> fields = line.split('\t');
            if (fields.size() < 4 || !fields[0].startsWith("p1:") || fields[0].endsWith("/") || fields[2] == "-")
                continue;
            // The order of the fields in the file is path, an unused field, hash, then status; the
            // Row keeps path, status and hash.
            rows.push_back({fields[0].mid(3).toStdString(), fields[3].toStdString(), fields[2].toStdString()});
        }
        // An empty result fails, so an unreadable or mismatched manifest cannot make every later
        // count pass at zero.
        require(!rows.empty(), "the manifest lists files");
        return rows;
    }

    // Both helpers fail the step when no such widget is visible.
    SessionView* sessionView() const { return visible<SessionView>(); }
    BrowserView* browser() const { return visible<BrowserView>(); }

    void showTab(SessionTab tab) {
        // The tab buttons are indexed by the SessionTab enum's integer value.
        auto& buttons = sessionView()->tabButtons();
        size_t at = static_cast<size_t>(tab);
        // Fails cleanly instead of indexing past the end of the buttons.
        require(at < buttons.size(), "the tab picker has the tab");
        click(buttons[at], "the tab's segment");
        // Waits for the session's own tab state to change, not just the button's appearance.
        waitFor([this, tab] { return session()->tab() == tab; }, "the tab");
        settle(200);
    }

    // The deep scan from its card: the volumes that no table points to appear.
    void deepScan() {
        auto* overview = visible<OverviewView>();
        // The card's start button is pressed like a user would press it.
        click(overview->deepScanCard()->startButton(), "\"Start dyb scanning\"");
        waitFor([this] { return isRunning(session()->deep()); }, "the deep scan to start");
        settle(100);
        // An extra picture of the running scan. It is named under step 3, "deep-scan".
        picture("03a-deep-scan-running");
        // The deep scan must finish before its volumes are inspected.
        waitFor([this] { return std::holds_alternative<phase::Finished>(session()->deep()); }, "the deep scan");
        settle(200);
        const VolumePtr* fat32 = nullptr;
        // If several FAT32 volumes are found, the last one in the list is kept.
        for (const VolumePtr& volume : session()->volumes())
            if (volume->type == FileSystemType::fat32) fat32 = &volume;
        require(fat32 != nullptr, "the lost FAT32 volume was found");
        // Compares the overview's row count with the session's volume count.
        require(visible<OverviewView>()->volumeRows().size() == session()->volumes().size(),
                "the overview lists every volume");
        // Kept for browse, which opens this volume's root.
        fat32_ = *fat32;
    }

    // A row of the table by its name; the table's model in display order.
    QModelIndex rowNamed(const std::string& name) {
        // Compares the display text of column 0 row by row and returns the first match. It throws
        // if no row has the name.
        FileTable* table = browser()->table();
        // The table's model gives rows in display order, so the index fits the view's own
        // geometry.
        QAbstractItemModel* rows = table->model();
        for (int row = 0; row < rows->rowCount(); ++row) {
            QModelIndex index = rows->index(row, 0);
            if (rows->data(index, Qt::DisplayRole).toString().toStdString() == name) return index;
        }
        throw Failure("no row named " + name);
    }

    void browse() {
        showTab(SessionTab::files);
        BrowserView* view = browser();
        FolderTree* tree = view->folderTree();
        // Scrolling first keeps the visual rectangle inside the viewport, so the click lands on
        // the row.
        QModelIndex root = tree->folderModel()->indexOf(fat32_->root);
        require(root.isValid(), "the folder tree lists the FAT32 volume");
        tree->scrollTo(root);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(root).center());
        // The view's folder must become the volume's root node itself, not merely a folder of the
        // same name.
        waitFor([view, this] { return view->folder() == fat32_->root; }, "the volume's root");
        FileTable* table = view->table();
        QModelIndex folder = rowNamed("Ålborg tur");
        table->scrollTo(folder);
        QPoint at = table->visualRect(folder).center();
        // The press and release select the row before the double click that opens it.
        QTest::mousePress(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        // The folder may be null while the view changes, so that is checked before the name.
        waitFor([view] { return view->folder() && view->folder()->name == "Ålborg tur"; }, "the folder to open");
    }

    void searchFiles() {
        BrowserView* view = browser();
        // The text is typed with spaces and capitals. The expected count below lowercases names
        // and looks for "slet", so the search must ignore case and surrounding spaces to pass.
        QTest::keyClicks(view->searchField(), "  SLET ");
        // A non-empty search turns the view into a flat listing.
        waitFor([view] { return view->flattened(); }, "the flat listing");
        size_t expected = 0;
        // Counts files at any depth below "Ålborg tur" whose own name contains "slet". The search
        // therefore has to reach into subfolders.
        for (const Row& row : manifestFiles())
            if (row.path.starts_with("Ålborg tur/") && QString::fromStdString(row.path).section('/', -1).toLower().contains("slet"))
                ++expected;
        require(static_cast<size_t>(view->table()->model()->rowCount()) == expected, "the search lists the manifest's matches");
        // Throws if this file is missing from the results.
        rowNamed("slet mig.txt");
    }

    void filterLost() {
        BrowserView* view = browser();
        // The search is cleared first; the wait below also requires an empty search, so the flat
        // listing comes from the filter alone.
        view->searchField()->clear();
        QComboBox* status = view->statusPicker();
        // The choice is found by its Danish label.
        int lost = status->findText(QStringLiteral("Slettede/fundne"));
        status->setCurrentIndex(lost);
        // setCurrentIndex does not emit activated, which Qt emits only on a user's choice, so it
        // is emitted here to reach the view's handler.
        emit status->activated(lost);
        waitFor([view] { return view->flattened() && view->search().empty(); }, "the filtered listing");
        size_t expected = 0;
        for (const Row& row : manifestFiles())
            if (row.path.starts_with("Ålborg tur/") && row.status != "existing") ++expected;
        require(static_cast<size_t>(view->table()->model()->rowCount()) == expected, "the filter lists the manifest's lost files");
    }

    void gallery() {
        BrowserView* view = browser();
        QComboBox* status = view->statusPicker();
        // Index 0 is the choice that ends the flat listing, as the wait below checks. It is
        // emitted by hand, as in filterLost.
        status->setCurrentIndex(0);
        emit status->activated(0);
        waitFor([view] { return !view->flattened(); }, "the folder's own listing");
        click(view->galleryButton(), "\"Galleri\"");
        waitFor([view] { return view->gallery()->isVisible(); }, "the gallery");
        // A longer settle gives the gallery time to fill before the step's picture.
        settle(1500);
    }

    void previewPicture() {
        BrowserView* view = browser();
        click(view->listButton(), "\"Liste\"");
        // The table must be shown again before a row can be clicked in it.
        waitFor([view] { return view->table()->isVisible(); }, "the table");
        FileTable* table = view->table();
        QModelIndex photo = rowNamed("photo_exif.jpg");
        table->scrollTo(photo);
        // A single click selects the photo, so the preview pane shows one item.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(photo).center());
        PreviewPane* pane = view->previewPane();
        // The preview counts as ready only once its image has loaded.
        waitFor([pane] { return pane->single() && pane->single()->image().has_value(); }, "the picture's preview");
        photo_ = pane->single()->node();
    }

    void openRecoverSheet() {
        BrowserView* view = browser();
        QAction* folder = view->recoverFolderAction();
        // The action must be enabled and name the folder that browse opened.
        require(folder->isEnabled() && folder->text().contains(QStringLiteral("Ålborg tur")), "\"Gendan hele mappen\"");
        // destination_ is a temporary folder, created with the Journey and removed when it is
        // destroyed. It receives the recovered files and the disk images.
        std::string destination = destination_.path().toStdString();
        // Replacing the folder hook lets the sheet's choose button get the destination without a
        // dialog.
        Panels::chooseFolder = [destination](const Panels::ChooseFolder&) { return std::optional<std::string>(destination); };
        folder->trigger();
        waitFor([] { return qobject_cast<RecoverSheet*>(QApplication::activeModalWidget()) != nullptr; }, "the sheet");
        auto* sheet = qobject_cast<RecoverSheet*>(QApplication::activeModalWidget());
        click(sheet->chooseButton(), "the destination button");
        // Waits for both the sheet's summary and an enabled recover button before the next step
        // presses it.
        waitFor([sheet] { return sheet->summary().has_value() && sheet->recoverButton()->isEnabled(); }, "the count and the destination");
    }

    void recoverFolder() {
        // The QPointer becomes null if the sheet is deleted, so the checks below never touch a
        // freed widget.
        QPointer<RecoverSheet> sheet = qobject_cast<RecoverSheet*>(QApplication::activeModalWidget());
        require(sheet != nullptr, "the sheet is up");
        click(sheet->recoverButton(), "\"Gendan\"");
        // The wait also ends if the sheet is gone; the next require then fails the step.
        waitFor([sheet] { return !sheet || (sheet->closeButton() && sheet->closeButton()->isVisible()); }, "the recovery");
        require(sheet != nullptr, "the sheet stays up with the result");
        settle(200);
        // An extra picture of the result, named under step 9, "recovered".
        picture("09a-recovered");
        // Every file of the folder, deleted ones included, byte for byte.
        for (const Row& row : manifestFiles()) {
            // Only files of the recovered folder, at any depth, are checked.
            if (!row.path.starts_with("Ålborg tur/")) continue;
            std::string name = QString::fromStdString(row.path).section('/', -1).toStdString();
            bool found = false;
            // Searches the destination recursively for files of that name. Several files with the
            // same name are allowed: any one with a matching hash is enough.
            for (const auto& entry : fs::recursive_directory_iterator(destination_.path().toStdString())) {
                if (!entry.is_regular_file() || entry.path().filename().string() != name) continue;
                QFile copy(QString::fromStdString(entry.path().string()));
                require(copy.open(QIODevice::ReadOnly), "the copy reads");
                // toHex gives lowercase hexadecimal, which is compared with the manifest's text.
                found = QCryptographicHash::hash(copy.readAll(), QCryptographicHash::Sha256).toHex().toStdString() == row.sha256;
                if (found) break;
            }
            require(found, "a byte-identical copy of " + row.path);
        }
        click(sheet->closeButton(), "\"Luk\"");
        // The step ends only once no modal widget is left.
        waitFor([] { return QApplication::activeModalWidget() == nullptr; }, "the sheet to close");
    }

    // From the preview pane to the picture's first sector.
    void sectors() {
        BrowserView* view = browser();
        // Uses the single preview left from the preview step.
        click(view->previewPane()->single()->sectorsButton(), "\"Sektorer\"");
        waitFor([this] { return session()->tab() == SessionTab::sectors; }, "the sectors tab");
        waitFor([this] { return findVisible<SectorView>(&window_) != nullptr; }, "the sector view");
        SectorView* sectorView = visible<SectorView>();
        // Waits until loading has ended and bytes are present, so the comparison never sees a
        // half-filled view.
        waitFor([sectorView] { return !sectorView->loading() && !sectorView->bytes().empty(); }, "the sectors");
        // bytesOffset is where the shown bytes start in the image; the same number of bytes is
        // read from the image file there.
        uint64_t offset = sectorView->bytesOffset();
        QFile image(QString::fromStdString(image_.string()));
        require(image.open(QIODevice::ReadOnly) && image.seek(static_cast<qint64>(offset)), "the image reads");
        QByteArray expected = image.read(static_cast<qint64>(sectorView->bytes().size()));
        // The bytes are compared one by one: QByteArray holds char, the view holds uint8_t, so
        // each char is cast before comparing.
        require(expected.size() == static_cast<qsizetype>(sectorView->bytes().size()) &&
                    std::equal(expected.begin(), expected.end(), sectorView->bytes().begin(),
                               [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                "the sector view shows the image's bytes");
        require(offset <= static_cast<uint64_t>(session()->sectorOffset()) + 0, "the view starts at the session's offset");
    }

    void closeSession() {
        // The session page's own close action is used, as from its menu.
        QAction* close = sessionView()->closeAction();
        require(close->isEnabled(), "\"Luk\" in the menu");
        close->trigger();
        // The start page must return once the last session has closed.
        waitFor([this] { return model_.sessions().empty(); }, "the session to close");
        waitFor([this] { return window_.content()->pageKey() == "welcome"; }, "the start page");
    }

    // MARK: Imaging a disk with damage

    // Also after a failed step: no copy left running, no variable set, no device kept.
    void cleanUp() {
        ::unsetenv("SOVANTA_SIMULATE_BAD");
        // Every job is told to stop, including finished ones.
        for (const ImagingJobPtr& job : model_.imagingJobs()) job->stop();
        // A timeout here is printed but not rethrown, so the loop device is still released and
        // run's result stands.
        try {
            waitFor(
                [this] {
                    return std::none_of(model_.imagingJobs().begin(), model_.imagingJobs().end(),
                                        [](const ImagingJobPtr& job) { return job->running(); });
                },
                "the copies to end", std::chrono::seconds(60));
        } catch (const Failure& failure) {
            std::printf("FAIL cleaning up: %s\n", failure.what());
        }
        // The loop device is released last, after the copies have been waited for. Without imaging
        // steps, loop_ is empty and this does nothing.
        loop_.reset();
    }

    // The byte ranges that the disk fails to read: 64 KiB inside the picture
    // photo_exif.jpg of the first volume, which the fixture holds from byte
    // 1,640,960 on, and 2 MiB of the space behind the last partition.
    static std::vector<ByteRange> badRanges() { return {{1673728, 1739264}, {62914560, 65011712}}; }

    // The newest imaging job; fails the step if there is none.
    ImagingJobPtr job() const {
        require(!model_.imagingJobs().empty(), "an imaging job");
        return model_.imagingJobs().back();
    }

    ImagingView* imagingView() const { return visible<ImagingView>(); }

    // The fixture on a loop device, found by the disk list and shown on its page.
    void diskPage() {
        // loop_ stays attached for all later imaging steps and is released in cleanUp.
        loop_ = attachCopy(disk_);
        std::string name = loop_->name();
        std::string file = loop_->backing().filename().string();
        // Other tests attach and detach loop devices too, and the kernel hands
        // their names out again: the list shows this disk once it names its file.
        waitFor(
            [this, name, file] {
                // A disk counts as shown only when the list has its name and the name of its
                // backing file.
                const DiskInfo* disk = model_.disk(name);
                if (disk && disk->mediaName == file) return true;
                // A refresh is triggered only while no load is running, so refreshes do not pile
                // up; each poll checks again.
                if (!model_.loadingDisks()) window_.refreshListAction()->trigger();
                return false;
            },
            "the disk list to show " + name);
        SidebarView* sidebar = window_.content()->sidebar();
        // The sidebar row can appear after the model entry, so it is waited for separately.
        waitFor([sidebar, name] { return sidebar->itemFor(sidebar::Disk{name}) != nullptr; }, "the disk's row");
        QListWidget* list = sidebar->list();
        QListWidgetItem* row = sidebar->itemFor(sidebar::Disk{name});
        list->scrollToItem(row);
        // Clicked at the row's centre after scrolling, as in browse.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
        waitFor([this, name] { return window_.content()->pageKey() == "disk:" + name; }, "the disk's page");
        auto* page = shown<DiskDetailView>("the disk's page to show");
        // The page's size must equal the loop device's size.
        require(page->disk().size == loop_->size(), "the page shows the disk's size");
    }

    // The sheet through its own fields: the file from the save panel, two
    // retries of bad sectors.
    void imagingSheet() {
        auto* page = visible<DiskDetailView>();
        // The tile opens the imaging sheet as a modal widget.
        click(page->imagingTile(), "\"Lav diskbillede\"");
        waitFor([] { return qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget()) != nullptr; },
                "the imaging sheet");
        auto* sheet = qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget());
        // The mapfile is expected beside the image, as "kopi.img.map".
        imageFile_ = fs::path(destination_.path().toStdString()) / "kopi.img";
        std::string chosen = imageFile_.string();
        // The save hook is replaced, so the sheet's choose button gets this path without a dialog.
        Panels::saveFile = [chosen](const Panels::SaveFile&) { return std::optional<std::string>(chosen); };
        click(sheet->chooseButton(), "\"Vælg …\"");
        waitFor([sheet] { return sheet->destination().has_value(); }, "the destination");
        // A problem with the destination fails the step; a doubt only asks for confirmation.
        require(!sheet->notices()->hasProblem(), "the destination is accepted");
        // A folder whose disk cannot be told is used once the user confirms it.
        if (sheet->notices()->hasDoubt()) click(sheet->notices()->confirmBox(), "the confirmation");
        QSpinBox* retries = sheet->retriesBox();
        retries->setFocus();
        // One press of Up must land the box on 2, checked through the sheet's own value.
        QTest::keyClick(retries, Qt::Key_Up);
        require(sheet->retries() == 2, "the stepper gives two retries");
        // A disabled start button fails here rather than in the next step.
        require(sheet->startButton()->isEnabled(), "\"Start kopiering\" can be pressed");
    }

    // The copy starts on the imaging page and is paused there: nothing more is read.
    void startAndPause() {
        // The sheet from imagingSheet is expected to still be up.
        auto* sheet = qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget());
        require(sheet != nullptr, "the sheet is up");
        std::string ranges;
        // The ranges are joined as "1673728-1739264,62914560-65011712".
        for (const ByteRange& range : badRanges())
            ranges += (ranges.empty() ? "" : ",") + std::to_string(range.lower) + "-" + std::to_string(range.upper);
        ::setenv("SOVANTA_SIMULATE_BAD", ranges.c_str(), 1);
        // This small disk copies in less time than the window takes to show
        // the page, so the copy is held before its first read (the page's own
        // button then lets it run and pauses it again); a copy that ended
        // before the click could not be paused at all.
        auto hold = QObject::connect(&model_, &AppModel::imagingJobsChanged, &model_, [this] {
            // Runs each time the job list changes. The newest job is paused if it is neither
            // running nor paused yet.
            if (model_.imagingJobs().empty()) return;
            const ImagingJobPtr& fresh = model_.imagingJobs().back();
            if (!fresh->running() && !fresh->paused()) fresh->togglePause();
        });
        click(sheet->startButton(), "\"Start kopiering\"");
        waitFor(
            [this] {
                // The predicate throws when the model reports an error; waitFor passes that on as
                // the step's failure.
                if (model_.errorMessage()) throw Failure("the disk opens: " + *model_.errorMessage());
                return !model_.imagingJobs().empty() && job()->running();
            },
            "the copy to start");
        // Only this device is opened with the damage.
        ::unsetenv("SOVANTA_SIMULATE_BAD");
        // Disconnected once the copy runs, so the later copy in imageFromSession is not held.
        QObject::disconnect(hold);
        // The imaging page's key is "imaging:" followed by the job's id.
        waitFor([this] { return window_.content()->pageKey() == "imaging:" + job()->id.string(); }, "the imaging page");
        ImagingView* view = shown<ImagingView>("the imaging page to show");
        // The button reading "Fortsæt" while the job is paused shows the hold took effect.
        require(job()->paused() && view->pauseButton()->text() == "Fortsæt", "the copy waits before its first read");
        // The page acts on a click once the click has been handled: each is
        // carried out at once, so that the copy cannot end in between.
        click(view->pauseButton(), "\"Fortsæt\"");
        // Delivers posted events now, so the job's state reflects the click before it is checked.
        QCoreApplication::sendPostedEvents();
        require(!job()->paused() && view->pauseButton()->text() == "Pause", "the copy runs");
        click(view->pauseButton(), "\"Pause\"");
        QCoreApplication::sendPostedEvents();
        waitFor([this] { return job()->paused(); }, "the pause");
        // The retries chosen on the sheet must reach the imager's options.
        require(job()->imager->options.retries == 2, "the copy has the sheet's retries");
        require(view->stateLabel()->text() == "Sat på pause", "the state line says the copy is paused");
        // The visible buttons are compared in order.
        require(view->buttonTexts() == QStringList({"Fortsæt", "Stop"}), "a paused copy offers \"Fortsæt\" and \"Stop\"");
        // The copy may finish the piece it reads; after that it stands still.
        settle(600);
        // Two snapshots, 800 ms apart, taken after a 600 ms wait. The rescued, bad and pending
        // counts must not change between them.
        ImagingStats before = job()->imager->currentStats();
        settle(800);
        ImagingStats after = job()->imager->currentStats();
        std::printf("     paused in pass %s at byte %s\n", std::to_string(after.pass).c_str(),
                    std::to_string(after.position).c_str());
        // A paused job still counts as running; only stop ends it.
        require(job()->running(), "the paused copy still runs");
        require(after.rescued == before.rescued && after.bad == before.bad && after.pending == before.pending,
                "a paused copy reads nothing");
    }

    // "Stop" on the paused copy ends it at once, with its map saved.
    void stopImaging() {
        ImagingView* view = imagingView();
        click(view->stopButton(), "\"Stop\"");
        // Stopping counts as finished, with running false.
        waitFor([this] { return job()->finished() && !job()->running(); }, "the copy to stop");
        settle(100);
        // Looked up again after the stop, so the checks read the ImagingView that is visible now.
        view = imagingView();
        require(!job()->paused(), "the stop lifts the pause");
        require(view->stateLabel()->text().startsWith("Stoppet."), "the state line says the copy stopped");
        // The three buttons of a finished copy, in order.
        require(view->buttonTexts() == QStringList({"Vis i filhåndtering", "Genoptag", "Scan billedet"}),
                "a stopped copy offers the finished actions");
        require(view->resumeButton()->isEnabled(), "\"Genoptag\" can continue the copy");
        // The map is saved beside the image with ".map" appended.
        require(fs::exists(fs::path(imageFile_.string() + ".map")), "the mapfile is saved");
    }

    // "Genoptag" copies the rest; the image holds the disk's good bytes, zeros
    // where the disk failed, and the mapfile marks exactly those ranges bad.
    void resumeImaging() {
        ImagingView* view = imagingView();
        // The first rate sample's id before resuming. If it is still first afterwards, the resumed
        // run added to the history rather than replacing it.
        std::optional<Uuid> firstSample;
        if (!job()->samples().empty()) firstSample = job()->samples().front().id;
        click(view->resumeButton(), "\"Genoptag\"");
        waitFor([this] { return job()->running(); }, "the copy to continue");
        waitFor([this] { return job()->finished() && !job()->running(); }, "the copy to end");
        settle(100);
        view = imagingView();
        // The final stats, read once the job has ended.
        const ImagingStats& stats = job()->stats();
        require(view->stateLabel()->text() == "Færdig", "the state line says the copy is done");
        require(!firstSample || job()->samples().front().id == *firstSample, "the rate history of the first run is kept");

        std::vector<ByteRange> bad = badRanges();
        uint64_t badBytes = 0;
        // The two ranges give 65536 + 2097152 = 2162688 bad bytes.
        for (const ByteRange& range : bad) badBytes += range.upper - range.lower;
        require(stats.pending == 0, "nothing is left to try");
        require(stats.bad == badBytes, "the bad bytes are the damaged ranges");
        // For a disk of size S, the rescued count must be S − 2162688.
        require(stats.rescued == loop_->size() - badBytes, "every other byte is rescued");
        // "Genoptag" stays enabled so the bad ranges can be tried again.
        require(view->resumeButton()->isEnabled(), "\"Genoptag\" stays for the bad sectors");

        // The disk as the mapfile should have it: finished but for the damage.
        std::vector<MapBlock> expected;
        // Builds the map from byte 0: [0, 1673728, '+'], [1673728, 65536, '-'], [1739264,
        // 61175296, '+'], [62914560, 2097152, '-'], then the rest up to the disk's size as '+'.
        uint64_t at = 0;
        for (const ByteRange& range : bad) {
            if (range.lower > at) expected.push_back({at, range.lower - at, '+'});
            expected.push_back({range.lower, range.upper - range.lower, '-'});
            at = range.upper;
        }
        // The last finished block exists only when the disk ends after the last bad range.
        if (at < loop_->size()) expected.push_back({at, loop_->size() - at, '+'});
        std::vector<MapBlock> blocks = readMapfile(imageFile_.string() + ".map");
        // The match must be exact: the same number of blocks, each with the same position, size
        // and status.
        require(blocks.size() == expected.size() &&
                    std::equal(blocks.begin(), blocks.end(), expected.begin(),
                               [](const MapBlock& x, const MapBlock& y) {
                                   return x.pos == y.pos && x.size == y.size && x.status == y.status;
                               }),
                "the mapfile marks the damaged ranges bad and the rest finished");

        // The image against the disk: the same bytes where the disk read, zeros where it failed.
        require(fs::file_size(imageFile_) == loop_->size(), "the image is as large as the disk");
        // Both files are read in order, block by block. The expected blocks cover the disk from
        // byte 0 with no gaps, so both streams stay at block.pos + done.
        std::ifstream image(imageFile_, std::ios::binary), source(loop_->backing(), std::ios::binary);
        // Compared in pieces of at most 1 MiB, so the disk is never read into memory whole.
        std::vector<char> copied(1048576), original(1048576);
        bool damageHeldData = false;
        for (const MapBlock& block : expected) {
            for (uint64_t done = 0; done < block.size;) {
                auto length = static_cast<std::streamsize>(std::min<uint64_t>(copied.size(), block.size - done));
                image.read(copied.data(), length);
                source.read(original.data(), length);
                // A short read on either side fails the step.
                require(image.gcount() == length && source.gcount() == length, "the image and the disk read");
                auto end = static_cast<size_t>(length);
                if (block.status == '+') {
                    require(std::memcmp(copied.data(), original.data(), end) == 0,
                            "the image holds the disk's bytes from byte " + std::to_string(block.pos + done));
                } else {
                    // Every byte copied from a damaged range must be zero.
                    require(std::all_of(copied.begin(), copied.begin() + length, [](char c) { return c == 0; }),
                            "the image holds zeros where the disk failed");
                    // Set once any damaged range holds a non-zero byte on the disk. Without that,
                    // zeros in the image would prove nothing.
                    damageHeldData = damageHeldData ||
                                     std::any_of(original.begin(), original.begin() + length, [](char c) { return c != 0; });
                }
                done += static_cast<uint64_t>(length);
            }
        }
        // The check of the zeros counts only if the damage covered real data.
        require(damageHeldData, "the damaged ranges hold data on the disk");
    }

    // "Scan billedet" opens the image in a session whose scan finds the
    // fixture's volumes where its manifest puts them.
    void scanImage() {
        click(imagingView()->scanButton(), "\"Scan billedet\"");
        std::string image = imageFile_.string();
        // Finds the session whose image URL equals the image's path string; null if none.
        auto imageSession = [this, image]() -> SessionPtr {
            for (const SessionPtr& s : model_.sessions())
                if (s->imageURL() == image) return s;
            return nullptr;
        };
        // The lambda captures by reference, which is fine here: every captured local outlives the
        // wait.
        waitFor([&] { return imageSession() != nullptr; }, "the image's session");
        SessionPtr session = imageSession();
        waitFor([session] { return std::holds_alternative<phase::Finished>(session->quick()); }, "the image's scan");
        require(window_.content()->pageKey() == "session:" + session->id.string(), "the image's session is shown");
        shown<SessionView>("the image's session page");

        QFile file(QString::fromStdString(diskManifest_.string()));
        require(file.open(QIODevice::ReadOnly), "the disk's manifest reads");
        // Matches volume lines "p<N>:\t…" and captures the start sector and the file system name.
        // Start sector 2048, for example, gives byte 2048 × 512 = 1048576.
        std::regex volume("^p[0-9]+:\t.*start sector ([0-9]+),.*file system ([A-Za-z0-9]+)");
        size_t volumes = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            std::smatch match;
            std::string text = line.toStdString();
            if (!std::regex_search(text, match, volume)) continue;
            ++volumes;
            uint64_t offset = std::stoull(match[1].str()) * 512;
            std::string type = match[2].str();
            // A volume matches only if both its byte offset and the raw name of its type equal the
            // manifest's values.
            bool found = std::any_of(session->volumes().begin(), session->volumes().end(), [&](const VolumePtr& v) {
                return v->offset == offset && rawValue(v->type) == type;
            });
            require(found, "the scan of the image finds the " + type + " volume at byte " + std::to_string(offset));
        }
        // A manifest with no matching lines would otherwise pass without checking anything.
        require(volumes > 0, "the disk's manifest lists volumes");
    }

    void closeImageSession() {
        QAction* close = sessionView()->closeAction();
        close->trigger();
        // Once the image's session is closed, the model holds no sessions.
        waitFor([this] { return model_.sessions().empty(); }, "the image's session to close");
    }

    // The disk again, this time scanned in a session of its own.
    void scanDisk() {
        std::string name = loop_->name();
        SidebarView* sidebar = window_.content()->sidebar();
        QListWidget* list = sidebar->list();
        // The disk's sidebar row from diskPage is expected to still be there.
        QListWidgetItem* row = sidebar->itemFor(sidebar::Disk{name});
        require(row != nullptr, "the disk's row");
        list->scrollToItem(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
        auto* page = shown<DiskDetailView>("the disk's page to show");
        // The scan tile opens a session on the device itself.
        click(page->scanTile(), "\"Scan disken\"");
        waitFor([this] { return !model_.sessions().empty(); }, "the disk's session");
        waitFor([this] { return std::holds_alternative<phase::Finished>(session()->quick()); }, "the disk's scan");
        require(window_.content()->pageKey() == "session:" + session()->id.string(), "the disk's session is shown");
        // The session must read the device, not an image of it.
        require(session()->source->isDevice, "the session reads the device");
    }

    // "Mere" → "Lav diskbillede af kilden …" on the session page: the sheet
    // closes, the copy's page shows, and the image equals the disk.
    void imageFromSession() {
        SessionView* view = shown<SessionView>("the session page");
        // The action must be enabled before it is triggered.
        QAction* imaging = view->imagingAction();
        require(imaging->isEnabled(), "\"Lav diskbillede af kilden …\" in the menu");
        imaging->trigger();
        waitFor([] { return qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget()) != nullptr; },
                "the imaging sheet");
        auto* sheet = qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget());
        fs::path image = fs::path(destination_.path().toStdString()) / "fra-scanning.img";
        std::string chosen = image.string();
        Panels::saveFile = [chosen](const Panels::SaveFile&) { return std::optional<std::string>(chosen); };
        click(sheet->chooseButton(), "\"Vælg …\"");
        waitFor([sheet] { return sheet->destination().has_value(); }, "the destination");
        // As in imagingSheet, a doubtful destination is confirmed.
        if (sheet->notices()->hasDoubt()) click(sheet->notices()->confirmBox(), "the confirmation");
        // The count is noted first, because the earlier job stays in the list; the wait below
        // looks for a job beyond it.
        size_t before = model_.imagingJobs().size();
        click(sheet->startButton(), "\"Start kopiering\"");
        waitFor([this, before] { return model_.imagingJobs().size() > before; }, "the copy to start");
        ImagingJobPtr copy = job();
        waitFor([this, copy] { return window_.content()->pageKey() == "imaging:" + copy->id.string(); },
                "the copy's page");
        shown<ImagingView>("the copy's page to show");
        // Starting the copy must also close the sheet.
        require(QApplication::activeModalWidget() == nullptr, "the sheet has closed");
        // The copy runs without damage, because the variable was unset earlier.
        waitFor([copy] { return copy->finished() && !copy->running(); }, "the copy to end");
        settle(100);
        require(imagingView()->stateLabel()->text() == "Færdig", "the copy is complete");
        // Both files are read whole and hashed with SHA-256; the hashes must be equal.
        QFile copied(QString::fromStdString(chosen)), original(QString::fromStdString(loop_->backing().string()));
        require(copied.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly), "the image and the disk read");
        require(QCryptographicHash::hash(copied.readAll(), QCryptographicHash::Sha256) ==
                    QCryptographicHash::hash(original.readAll(), QCryptographicHash::Sha256),
                "the image equals the disk");
    }

    // Both references are owned by main and outlive the Journey.
    MainWindow& window_;
    AppModel& model_;
    // Set by deepScan and used by browse.
    VolumePtr fat32_;
    // Set by previewPicture.
    FileNodePtr photo_;
    // Created with the Journey; recovered files and images go here, and it is removed with it.
    QTemporaryDir destination_;
    fs::path pictures_;
    fs::path image_;
    fs::path manifest_;
    fs::path disk_;
    fs::path diskManifest_;
    // Attached by diskPage and released by cleanUp.
    std::unique_ptr<test::LoopDisk> loop_;
    // Chosen by imagingSheet; its ".map" file sits beside it.
    fs::path imageFile_;
};

// A painter that Qt refuses draws nothing: any such warning fails the journey.
int painterWarnings = 0;
// The handler that was installed before, kept so that messages are still passed on.
QtMessageHandler qtHandler = nullptr;

// Counts messages that contain either painter text, whatever their type, then forwards every
// message.
void countPainterWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("QPainter::begin")) || message.contains(QStringLiteral("Painter not active")))
        ++painterWarnings;
    if (qtHandler) qtHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything else runs, so messages from startup are counted too.
    qtHandler = qInstallMessageHandler(countPainterWarnings);
    // Exits with 2, not 1, so a bad call stays distinct from a failed step.
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s IMAGE MANIFEST PICTURE-FOLDER DISK-IMAGE DISK-MANIFEST\n", argv[0]);
        return 2;
    }
    prepareLocale();
    QApplication app(argc, argv);
    prepareApplication();
    fs::path pictures = argv[3];
    // Creates the pictures folder and any missing parents.
    fs::create_directories(pictures);
    // Stays 1 unless run reports; if the loop ends without running it, the journey counts as
    // failed.
    int status = 1;
    {
        // The window and delegate live in this block, so they are destroyed before the background
        // pools are waited on.
        auto& model = AppModel::shared();
        MainWindow window(model);
        AppDelegate delegate(model);
        window.show();
        delegate.applicationDidFinishLaunching(QStringList{QApplication::applicationFilePath()},
                                               QProcessEnvironment::systemEnvironment());
        // Paths from the command line: argv[1] is the image, argv[2] its manifest, argv[3] the
        // pictures folder, argv[4] the disk image, argv[5] its manifest.
        Journey journey(window, model, pictures, argv[1], argv[2], argv[4], argv[5]);
        // Scheduled with a zero delay, so run starts once exec's loop is running. run drives the
        // loop itself while it waits.
        QTimer::singleShot(0, &app, [&] {
            status = journey.run();
            QApplication::quit();
        });
        QApplication::exec();
        // Called after the event loop has ended and before the window and delegate are destroyed.
        delegate.applicationWillTerminate();
    }
    // Background work is waited for, and deferred deletions are carried out, so that any painter
    // warnings they raise are counted before the check below.
    sovanta::app::backgroundPool().waitForDone();
    Background::previewQueue().waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Painter warnings fail the run even when every step passed.
    if (painterWarnings > 0) {
        std::printf("FAIL Qt refused a painter %d times\n", painterWarnings);
        return 1;
    }
    return status;
}
