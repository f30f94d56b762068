// The window over a model in known states: the sidebar's sections and rows,
// the routing of the detail area, the context menus, the alert and the banner.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>
#include <unordered_set>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QFileDialog>
#include <QLineEdit>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "RecordedDisks.h"
#include "SovantaApp/BrowserView/Breadcrumb.h"
#include "SovantaApp/BrowserView/BrowserView.h"
#include "SovantaApp/BrowserView/FileRowsModel.h"
#include "SovantaApp/BrowserView/FileTable.h"
#include "SovantaApp/BrowserView/FolderTree.h"
#include "SovantaApp/BrowserView/GalleryView.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/ContentView.h"
#include "SovantaApp/DiskDetailView.h"
#include "SovantaApp/ImagingViews/ImagingView.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/PreviewPane.h"
#include "SovantaApp/SessionView/DeepScanCard.h"
#include "SovantaApp/SessionView/OverviewView.h"
#include "SovantaApp/SessionView/SessionView.h"
#include "SovantaApp/SovantaApp.h"
#include "SovantaApp/TileGrid.h"
#include "SovantaApp/Sheets/ImagingSetupSheet.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "SovantaApp/WelcomeView.h"
#include "SovantaApp/Window/SidebarRows.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;

namespace {

// A gate a background step waits at until the test opens it.
struct Gate {
    std::atomic<bool> open{true};
    void wait() const {
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

// The imaging sheet opened from the session page, with the file the save
// panel gives chosen as its destination; null when no sheet came.
ImagingSetupSheet* imagingSheetChoosing(SessionView& page) {
    page.imagingAction()->trigger();
    if (!spinUntil([] { return qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget()) != nullptr; }))
        return nullptr;
    auto* sheet = qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget());
    QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
    return sheet;
}

// A model whose disk list and image opener the test controls, under a window.
struct Window {
    std::shared_ptr<Gate> loadGate = std::make_shared<Gate>();
    std::shared_ptr<Gate> openGate = std::make_shared<Gate>();
    std::shared_ptr<std::vector<DiskInfo>> disks = std::make_shared<std::vector<DiskInfo>>(recordedDisks());
    // Opened images stand for a disk (as an Apple disk image does).
    std::shared_ptr<bool> asDevice = std::make_shared<bool>(false);
    // The options the images open with (a test's hold on their reads).
    std::shared_ptr<SourceOptions> sourceOptions = std::make_shared<SourceOptions>();
    AppModelPtr model;
    std::unique_ptr<ContentView> view;

    explicit Window(bool holdFirstLoad = false) {
        loadGate->open = !holdFirstLoad;
        AppModel::Services services;
        services.loadDisks = [gate = loadGate, disks = disks] {
            gate->wait();
            return *disks;
        };
        services.openImage = [gate = openGate, asDevice = asDevice, options = sourceOptions](const std::string& path) {
            gate->wait();
            if (!*asDevice) return SourceOpener::openImage(path, *options);
            auto plain = SourceOpener::openImage(path);
            return std::make_shared<DiskSource>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path, plain->displayName,
                                                plain->size, plain->sectorSize, true, std::string("loop9"), nullptr,
                                                *options);
        };
        model = AppModel::make(std::move(services));
        view = std::make_unique<ContentView>(*model);
        view->resize(1440, 900);
        view->show();
        if (!holdFirstLoad) waitForDisks();
    }
    // The browser of the session opened on its files, once it shows the
    // volume's rows and the window has drawn them; null when it does not.
    BrowserView* shownBrowser() {
        BrowserView* browser = nullptr;
        if (!spinUntil([&] {
                browser = view->findChild<BrowserView*>();
                return browser && browser->isVisible() && !browser->rows().empty();
            }))
            return nullptr;
        drainEvents();
        return browser;
    }
    ~Window() {
        loadGate->open = true;
        openGate->open = true;
        view.reset();
        for (auto& session : std::vector<SessionPtr>(model->sessions())) model->close(session);
        for (auto& job : std::vector<ImagingJobPtr>(model->imagingJobs())) model->removeJob(job);
        spinUntil([&] { return !model->loadingDisks() && !model->opening(); });
    }

    void waitForDisks() { ASSERT_TRUE(spinUntil([&] { return !model->loadingDisks(); })); }
    SidebarView& sidebar() const { return *view->sidebar(); }
    QStringList texts() const { return sidebar().texts(); }

    SessionPtr openImage(const std::string& name, std::optional<SessionTab> tab = std::nullopt) {
        size_t before = model->sessions().size();
        model->openImage(fixtureImage(name), tab);
        EXPECT_TRUE(spinUntil([&] { return model->sessions().size() > before; }));
        auto session = model->sessions().back();
        EXPECT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
        drainEvents();
        return session;
    }

    template <class Row>
    Row* row(const SidebarItem& item) const {
        return qobject_cast<Row*>(sidebar().rowWidget(item));
    }

    void select(const SidebarItem& item) const {
        QListWidgetItem* listItem = sidebar().itemFor(item);
        ASSERT_NE(listItem, nullptr);
        QRect place = sidebar().list()->visualItemRect(listItem);
        QTest::mouseClick(sidebar().list()->viewport(), Qt::LeftButton, {}, place.center());
        drainEvents();
    }
};

ImagingJobPtr fixtureJob(const DiskSourcePtr& source, const std::string& image) {
    return ImagingJob::make("fat12", image, std::make_shared<DiskImager>(source, image, ImagingOptions{1, 65536, 1 << 20}));
}

// A paint device that keeps the texts drawn on it, and nothing else.
class TextRecorder : public QPaintDevice {
public:
    QStringList texts;
    QPaintEngine* paintEngine() const override { return &engine_; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
            case PdmHeight: return 2000;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY: return 96;
            case PdmDepth: return 32;
            case PdmDevicePixelRatio: return 1;
            case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
            default: return 100;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(QStringList& texts) : texts_(texts) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { texts_ << item.text(); }
        Type type() const override { return User; }

    private:
        QStringList& texts_;
    };
    mutable Engine engine_{texts};
};

}  // namespace

TEST(ContentView, SidebarListsTheStartItemAndTheDisksWithTheirHealth) {
    Window window(/*holdFirstLoad=*/true);
    EXPECT_EQ(window.texts(), (QStringList{"Diske", "Indlæser …"}));
    ASSERT_NE(window.sidebar().itemFor(sidebar::Welcome{}), nullptr);
    EXPECT_TRUE(window.sidebar().itemFor(sidebar::Welcome{})->isSelected());
    window.loadGate->open = true;
    window.waitForDisks();
    drainEvents();

    // The recorded disks in the model's order, each with its size, name and health.
    EXPECT_EQ(window.texts(), QStringList{"Diske"});
    ASSERT_EQ(window.model->disks().size(), 3u);
    for (const DiskInfo& disk : window.model->disks()) {
        SCOPED_TRACE(disk.bsdName);
        auto* row = window.row<DiskRow>(sidebar::Disk{disk.bsdName});
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name().toStdString(), disk.mediaName);
        EXPECT_EQ(row->detail().toStdString(), formatBytes(disk.size) + " · " + disk.bsdName);
        EXPECT_EQ(row->healthDot()->health(), disk.health());
        EXPECT_EQ(row->healthDot()->toolTip().toStdString(), healthText(disk.health()));
    }

    // A reload while disks are listed shows no status; a list that comes back
    // empty says so; a disk without a media name shows its BSD name twice.
    window.loadGate->open = false;
    window.model->refreshDisks();
    drainEvents();
    EXPECT_EQ(window.texts(), QStringList{"Diske"});
    DiskInfo bare;
    bare.bsdName = "sdz";
    bare.size = 1 << 20;
    *window.disks = {bare};
    window.loadGate->open = true;
    window.waitForDisks();
    drainEvents();
    auto* row = window.row<DiskRow>(sidebar::Disk{"sdz"});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name(), "sdz");
    EXPECT_EQ(row->detail().toStdString(), formatBytes(1 << 20) + " · sdz");
    EXPECT_EQ(row->healthDot()->health(), DiskHealth::unknown);
    window.disks->clear();
    window.model->refreshDisks();
    window.waitForDisks();
    drainEvents();
    EXPECT_EQ(window.texts(), (QStringList{"Diske", "Ingen diske fundet"}));
}

TEST(ContentView, SelectingRowsRoutesTheDetailArea) {
    Window window;
    EXPECT_EQ(window.view->pageKey(), "welcome");
    EXPECT_NE(qobject_cast<WelcomeView*>(window.view->page()), nullptr);
    auto session = window.openImage("fat16");
    EXPECT_EQ(window.view->pageKey(), "session:" + session->id.string());
    EXPECT_EQ(window.view->page()->windowTitle().toStdString(), session->title);

    const std::string bsdName = window.model->disks().front().bsdName;
    window.select(sidebar::Disk{bsdName});
    EXPECT_EQ(window.model->selection(), SidebarItem(sidebar::Disk{bsdName}));
    EXPECT_EQ(window.view->pageKey(), "disk:" + bsdName);
    EXPECT_EQ(window.view->page()->windowTitle().toStdString(), window.model->disks().front().mediaName);
    // The same key keeps its page across a reload of the list; another key makes a new one.
    QWidget* diskPage = window.view->page();
    window.model->refreshDisks();
    window.waitForDisks();
    drainEvents();
    EXPECT_EQ(window.view->page(), diskPage);

    window.select(sidebar::Session{session->id});
    EXPECT_EQ(window.view->pageKey(), "session:" + session->id.string());
    window.select(sidebar::Welcome{});
    EXPECT_NE(qobject_cast<WelcomeView*>(window.view->page()), nullptr);

    // A selection whose target is gone shows the start page, and no alert.
    window.model->setSelection(sidebar::Imaging{Uuid::random()});
    drainEvents();
    EXPECT_EQ(window.view->pageKey(), "welcome");
    EXPECT_EQ(window.view->alert(), nullptr);
    window.model->setSelection(std::nullopt);
    drainEvents();
    EXPECT_EQ(window.view->pageKey(), "welcome");
    EXPECT_TRUE(window.sidebar().list()->selectedItems().isEmpty());

    // The split view's sidebar stays between 230 and 340 wide.
    EXPECT_EQ(window.sidebar().minimumWidth(), 230);
    EXPECT_EQ(window.sidebar().maximumWidth(), 340);
    EXPECT_GE(window.sidebar().width(), 230);
    EXPECT_LE(window.sidebar().width(), 340);
}

TEST(ContentView, SessionRowShowsItsScanThenTheFileSystemsFound) {
    Window window;
    auto session = Session::make(openFixture("fat16"), "fat16.img");
    SessionRow row(session);
    row.show();
    EXPECT_EQ(row.symbolView()->symbol(), "doc.zipper");
    EXPECT_EQ(row.statusLabel()->text(), "0 filsystemer fundet");
    EXPECT_FALSE(row.progressBar()->isVisible());

    session->startQuickScan();
    EXPECT_TRUE(row.progressBar()->isVisible());
    EXPECT_FALSE(row.statusLabel()->isVisible());
    EXPECT_EQ(row.progressBar()->maximum(), 0);  // no fraction yet: indeterminate
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
    drainEvents();
    EXPECT_FALSE(row.progressBar()->isVisible());
    EXPECT_EQ(row.statusLabel()->text(), "1 filsystemer fundet");

    // A deep scan after a finished quick scan shows the deep scan's bar.
    session->startDeepScan();
    EXPECT_TRUE(row.progressBar()->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }, std::chrono::seconds(300)));
    drainEvents();
    EXPECT_TRUE(row.statusLabel()->isVisible());

    DiskInfo disk;
    disk.bsdName = "sdx";
    SessionRow deviceRow(Session::make(openFixture("fat16"), "Testdisk", disk));
    EXPECT_EQ(deviceRow.symbolView()->symbol(), "magnifyingglass");
    EXPECT_EQ(deviceRow.title(), "Testdisk");
}

TEST(ContentView, ClosingTheLastSessionFromItsMenuRemovesTheSection) {
    Window window;
    auto session = window.openImage("fat12");
    EXPECT_TRUE(window.texts().contains("Scanninger"));
    auto* row = window.row<SessionRow>(sidebar::Session{session->id});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->statusLabel()->text(), QString::number(session->volumes().size()) + " filsystemer fundet");

    EXPECT_EQ(window.sidebar().contextMenuFor(sidebar::Welcome{}), nullptr);
    std::unique_ptr<QMenu> menu(window.sidebar().contextMenuFor(sidebar::Session{session->id}));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Luk scanning");
    menu->actions()[0]->trigger();
    drainEvents();
    EXPECT_TRUE(window.model->sessions().empty());
    EXPECT_FALSE(window.texts().contains("Scanninger"));
    EXPECT_EQ(window.view->pageKey(), "welcome");
}

// A job is done only when every byte was copied: a stopped copy, a copy that
// could not begin and one with bad areas say so with a warning symbol.
TEST(ContentView, JobRowsShowTheirStatesAndOnlyACompleteCopyAsDone) {
    TempDir dir;
    auto stopped = fixtureJob(openFixture("fat12"), dir.file("stopped.img"));
    auto badSource = openFixture("fat12", withBadRanges({{64 * 1024, 64 * 1024 + 4096}}));
    auto withBadAreas = fixtureJob(badSource, dir.file("bad.img"));
    auto complete = fixtureJob(openFixture("fat12"), dir.file("complete.img"));
    auto notBegun = fixtureJob(openFixture("fat12"), dir.file("no/such/folder/x.img"));

    JobRow waiting(stopped);
    EXPECT_EQ(waiting.name(), "stopped.img");
    EXPECT_EQ(waiting.statusLabel()->text(), "Venter");
    EXPECT_EQ(waiting.symbolView()->symbol(), "square.and.arrow.down.on.square");

    // Paused, then stopped before its run has begun: the run is held until
    // after the stop, which it must still obey.
    BackgroundHold hold;
    stopped->togglePause();
    stopped->start();
    waiting.show();
    drainEvents();
    EXPECT_TRUE(waiting.progressBar()->isVisible());
    stopped->stop();
    hold.release();
    for (auto& job : {withBadAreas, complete, notBegun}) job->start();
    ASSERT_TRUE(spinUntil([&] {
        return stopped->finished() && withBadAreas->finished() && complete->finished() && notBegun->finished();
    }));
    drainEvents();

    struct Case {
        ImagingJobPtr job;
        std::string text;
        std::string symbol;
        QColor colour;
    };
    const Case cases[] = {
        {complete, "Færdig", "checkmark.circle.fill", Style::Colors::green},
        {stopped, *stopped->stats().message, "exclamationmark.triangle.fill", Style::Colors::orange},
        {withBadAreas, formatBytes(4096) + " ulæselige", "exclamationmark.triangle.fill", Style::Colors::orange},
        {notBegun, *notBegun->stats().message, "exclamationmark.triangle.fill", Style::Colors::orange},
    };
    EXPECT_EQ(stopped->stats().phase, "Stoppet");
    EXPECT_NE(notBegun->stats().message->find("Kunne ikke oprette billedfilen"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job->imageURL);
        JobRow row(c.job);
        row.show();
        EXPECT_EQ(row.statusLabel()->fullText().toStdString(), c.text);
        EXPECT_EQ(row.symbolView()->symbol(), c.symbol);
        EXPECT_EQ(row.symbolView()->colour(), c.colour);
        EXPECT_FALSE(row.progressBar()->isVisible());
        EXPECT_EQ(c.job->copiedCompletely(), c.job == complete);
    }
    // The row that watched its job run follows it to its end.
    EXPECT_EQ(waiting.statusLabel()->fullText().toStdString(), *stopped->stats().message);
    EXPECT_EQ(waiting.symbolView()->symbol(), "exclamationmark.triangle.fill");
}

TEST(ContentView, JobMenuStopsAndRemovesThenOnlyRemoves) {
    Window window;
    TempDir dir;
    auto session = window.openImage("fat12");
    ImagingOptions options{1, 65536, 1 << 20};
    // The copy is paused before its first read, so that it is still running below.
    ImagingJobPtr running;
    {
        BackgroundHold hold;
        window.model->startImaging(session, dir.file("a.img"), options);
        running = window.model->imagingJobs().back();
        running->togglePause();
    }
    ASSERT_TRUE(running->paused());
    drainEvents();
    EXPECT_TRUE(window.texts().contains("Diskbilleder"));
    EXPECT_EQ(window.view->pageKey(), "imaging:" + running->id.string());
    auto* row = window.row<JobRow>(sidebar::Imaging{running->id});
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->progressBar()->isVisible());

    std::unique_ptr<QMenu> menu(window.sidebar().contextMenuFor(sidebar::Imaging{running->id}));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[0]->text(), "Stop og fjern");

    window.model->startImaging(session, dir.file("b.img"), options);
    auto done = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return done->finished(); }));
    drainEvents();
    std::unique_ptr<QMenu> doneMenu(window.sidebar().contextMenuFor(sidebar::Imaging{done->id}));
    EXPECT_EQ(doneMenu->actions()[0]->text(), "Fjern fra listen");
    EXPECT_EQ(window.row<JobRow>(sidebar::Imaging{done->id})->statusLabel()->text(), "Færdig");

    menu->actions()[0]->trigger();
    ASSERT_TRUE(spinUntil([&] { return running->finished(); }));
    doneMenu->actions()[0]->trigger();
    drainEvents();
    EXPECT_TRUE(window.model->imagingJobs().empty());
    EXPECT_FALSE(window.texts().contains("Diskbilleder"));
}

TEST(ContentView, AlertShowsAFailedOpeningAndClearsTheErrorOnOK) {
    Window window;
    window.model->openImage("/no/such/folder/disk.img");
    ASSERT_TRUE(spinUntil([&] { return window.view->alert() != nullptr; }));
    QMessageBox* alert = window.view->alert();
    ASSERT_TRUE(window.model->errorMessage());
    EXPECT_EQ(alert->text(), "Der opstod et problem");
    EXPECT_EQ(alert->informativeText().toStdString(), *window.model->errorMessage());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_TRUE(window.model->sessions().empty());
    // The message with its path stands on one line, not broken after the path's leading slash.
    auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_GE(informative->contentsRect().width(),
              informative->fontMetrics().horizontalAdvance(alert->informativeText()));

    // A later error replaces the text of the alert on screen.
    window.model->setErrorMessage("Noget andet gik galt");
    drainEvents();
    EXPECT_EQ(window.view->alert(), alert);
    EXPECT_EQ(alert->informativeText(), "Noget andet gik galt");

    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), "OK");
    QTest::mouseClick(alert->buttons()[0], Qt::LeftButton);
    drainEvents();
    EXPECT_FALSE(window.model->errorMessage());
    EXPECT_EQ(window.view->alert(), nullptr);

    // The next error shows the alert again.
    window.model->setErrorMessage("Igen");
    drainEvents();
    ASSERT_NE(window.view->alert(), nullptr);
    EXPECT_EQ(window.view->alert()->informativeText(), "Igen");
}

// Openings that end by an error of the program, not by the opening's own
// (no memory, a range error of a list): the alert says why in Danish, never
// in the exception's English, and the window lives on to open the next.
TEST(ContentView, AnOpeningThatFailsByAnErrorOfTheProgramSaysWhyInDanish) {
    auto failure = std::make_shared<std::function<void()>>();
    AppModel::Services services;
    services.loadDisks = [] { return std::vector<DiskInfo>{}; };
    services.openImage = [failure](const std::string& path) {
        if (*failure) (*failure)();
        return SourceOpener::openImage(path);
    };
    auto model = AppModel::make(std::move(services));
    ContentView view(*model);
    view.resize(1440, 900);
    view.show();
    struct Case {
        std::function<void()> fails;
        const char* text;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "Kunne ikke åbne kilden: Der var ikke hukommelse nok"},
        {[] { (void)std::vector<int>().at(5); }, "Kunne ikke åbne kilden: Der opstod en fejl i programmet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        *failure = c.fails;
        model->openImage(fixtureImage("fat16"));
        ASSERT_TRUE(spinUntil([&] { return view.alert() != nullptr; }));
        EXPECT_EQ(view.alert()->informativeText().toStdString(), c.text);
        EXPECT_TRUE(model->sessions().empty());
        QTest::mouseClick(view.alert()->buttons()[0], Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(view.alert(), nullptr);
    }
    *failure = nullptr;
    model->openImage(fixtureImage("fat16"));
    ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty(); }));
    EXPECT_TRUE(view.isVisible());
    EXPECT_FALSE(model->errorMessage());
    for (auto& session : std::vector<SessionPtr>(model->sessions())) model->close(session);
    drainEvents();
}

TEST(ContentView, BannerShowsWhileAnImageOpens) {
    Window window;
    EXPECT_FALSE(window.view->banner()->isShowing());
    const QImage without = window.view->grab().toImage();
    window.openGate->open = false;
    window.model->openImage(fixtureImage("fat16"));
    drainEvents();
    OpeningBanner* banner = window.view->banner();
    EXPECT_TRUE(banner->isShowing());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QString::fromUtf8("Åbner fat16.img … Godkend adgangen i dialogen, hvis Linux spørger."));
    // Over the bottom centre of the window.
    QRect place = banner->geometry();
    EXPECT_NEAR(place.center().x(), window.view->width() / 2, 2);
    ASSERT_TRUE(spinUntil([&] { return banner->pos().y() + banner->height() <= window.view->height(); }));
    // Drawn over the page, with no painter refused (a refused one fails the test too).
    ASSERT_TRUE(spinUntil([&] { return banner->opacity() == 1.0; }, std::chrono::seconds(5)));
    const QImage with = window.view->grab().toImage();
    EXPECT_NE(with.copy(banner->geometry()), without.copy(banner->geometry()));

    window.openGate->open = true;
    ASSERT_TRUE(spinUntil([&] { return !window.model->sessions().empty(); }));
    EXPECT_FALSE(banner->isShowing());
    ASSERT_TRUE(spinUntil([&] { return !banner->isVisible(); }));
}

// In the program's window the banner of the first opening shows its whole
// text, whether the image was handed over before the window came up or
// opened after.
TEST(ContentView, BannerOfTheFirstOpeningShowsItsWholeText) {
    for (bool beforeShown : {true, false}) {
        SCOPED_TRACE(beforeShown ? "handed over before the window is shown" : "opened in the shown window");
        auto gate = std::make_shared<Gate>();
        gate->open = false;
        AppModel::Services services;
        services.loadDisks = [] { return std::vector<DiskInfo>{}; };
        services.openImage = [gate](const std::string& path) {
            gate->wait();
            return SourceOpener::openImage(path);
        };
        auto model = AppModel::make(std::move(services));
        MainWindow window(*model);
        if (beforeShown) model->openImage(fixtureImage("fat16"));
        window.show();
        drainEvents();
        if (!beforeShown) model->openImage(fixtureImage("fat16"));
        OpeningBanner* banner = window.content()->banner();
        ASSERT_TRUE(spinUntil([&] { return banner->opacity() == 1.0; }, std::chrono::seconds(5)));
        auto* label = banner->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), banner->text());
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
        EXPECT_LE(label->mapTo(banner, QPoint(label->width(), 0)).x(), banner->width());
        EXPECT_NEAR(banner->geometry().center().x(), window.content()->width() / 2, 2);
        gate->open = true;
        ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty(); }));
        for (auto& session : std::vector<SessionPtr>(model->sessions())) model->close(session);
        drainEvents();
    }
}

TEST(ContentView, OpenButtonsAskForAnImageAndCancellingChangesNothing) {
    Window window;
    std::vector<Panels::OpenFile> asked;
    std::optional<std::string> answer;
    auto saved = Panels::openFile;
    Panels::openFile = [&](const Panels::OpenFile& request) {
        asked.push_back(request);
        return answer;
    };
    auto* start = qobject_cast<WelcomeView*>(window.view->page());
    ASSERT_NE(start, nullptr);
    QTest::mouseClick(start->openButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Åbn diskbillede");
    EXPECT_EQ(window.view->page(), start);
    EXPECT_TRUE(window.model->sessions().empty());

    answer = fixtureImage("fat12");
    QTest::mouseClick(window.sidebar().openButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window.model->sessions().empty(); }));
    EXPECT_EQ(asked.size(), 2u);
    drainEvents();
    EXPECT_EQ(window.view->pageKey(), "session:" + window.model->sessions().front()->id.string());
    Panels::openFile = saved;
}

// A name on the disk that holds a bidirectional control (U+202E turns
// "harmless<U+202E>gpj.exe" into what reads as "harmlessexe.jpg") is shown
// with the control as a visible escape, as the command-line tool shows it,
// wherever the window draws a file's name.
TEST(ContentView, NamesShowTheirBidirectionalControls) {
    Window window;
    auto session = window.openImage("exfat", SessionTab::files);
    BrowserView* browser = window.view->findChild<BrowserView*>();
    ASSERT_TRUE(browser);
    ASSERT_TRUE(spinUntil([&] { return browser->isVisible() && browser->folder(); }));

    const std::string rlo = "\xe2\x80\xae";
    auto folder = FileNode::make("mappe" + rlo + "gpj", true);
    auto file = FileNode::make("a" + rlo + "gpj.exe", false, 10);
    browser->folder()->add(folder);
    folder->add(file);
    browser->setFolder(folder);
    drainEvents();
    ASSERT_EQ(browser->rows().size(), 1u);
    const QString shownFile = QStringLiteral("a\\u202egpj.exe"), shownFolder = QStringLiteral("mappe\\u202egpj");
    const QChar override(0x202E);

    // The table's name and location.
    QAbstractItemModel* rows = browser->table()->model();
    EXPECT_EQ(rows->data(rows->index(0, static_cast<int>(SortColumn::name))).toString().toStdString(),
              shownFile.toStdString());
    QString location = rows->data(rows->index(0, static_cast<int>(SortColumn::location))).toString();
    EXPECT_TRUE(location.endsWith(shownFolder)) << location.toStdString();
    // The breadcrumb.
    ASSERT_FALSE(browser->breadcrumb()->titles().isEmpty());
    EXPECT_EQ(browser->breadcrumb()->titles().back().toStdString(), shownFolder.toStdString());
    // The preview pane's name and path.
    browser->setSelection({file->id});
    drainEvents();
    SingleFilePreview* single = browser->previewPane()->single();
    ASSERT_TRUE(single);
    EXPECT_EQ(single->nameLabel()->text().toStdString(), shownFile.toStdString());
    EXPECT_TRUE(single->pathLabel()->text().endsWith(shownFolder + "/" + shownFile))
        << single->pathLabel()->text().toStdString();
    // The gallery's cell, as it is drawn.
    browser->setMode(BrowserMode::gallery);
    drainEvents();
    GalleryView* gallery = browser->gallery();
    QModelIndex cell = gallery->model()->index(0, 0);
    QStyleOptionViewItem option;
    option.initFrom(gallery);
    option.rect = QRect(0, 0, 400, 300);
    TextRecorder drawn;
    {
        QPainter painter(&drawn);
        gallery->itemDelegate()->paint(&painter, option, cell);
    }
    EXPECT_TRUE(drawn.texts.contains(shownFile)) << drawn.texts.join(" | ").toStdString();
    for (const QString& text : drawn.texts) EXPECT_FALSE(text.contains(override));
}

// "Lav diskbillede af kilden …" on the session page: the sheet hands the copy
// over and closes, the copy's page replaces the session's, and the image
// holds the source's bytes.
TEST(ContentView, ImagingFromTheSessionPageStartsTheCopyOnItsPage) {
    Window window;
    *window.asDevice = true;
    auto session = window.openImage("fat12");
    ASSERT_TRUE(session->source->isDevice);
    auto* page = qobject_cast<SessionView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    TempDir dir;
    std::string image = dir.file("kopi.img");
    Replaced<Panels::SaveFileFunction> panel(
        Panels::saveFile, [image](const Panels::SaveFile&) { return std::optional<std::string>(image); });
    ASSERT_TRUE(page->imagingAction()->isEnabled());
    auto* sheet = imagingSheetChoosing(*page);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->destination().has_value());
    if (sheet->notices()->hasDoubt()) sheet->notices()->confirmBox()->click();
    ASSERT_TRUE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !window.model->imagingJobs().empty(); }));
    auto job = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return job->finished() && !job->running(); }));
    drainEvents();
    EXPECT_EQ(window.view->pageKey(), "imaging:" + job->id.string());
    EXPECT_NE(qobject_cast<ImagingView*>(window.view->page()), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(readBytes(image), readBytes(fixtureImage("fat12")));
}

// "Lav diskbillede" of another disk onto the file that a running copy writes:
// the sheet refuses it before "Start kopiering"; a copy started on it anyway
// ends at once, not "Færdig", and the first copy's image holds only its own
// disk's bytes.
TEST(ContentView, ImagingOntoAnImageInUseIsRefused) {
    Window window;
    *window.asDevice = true;
    auto first = window.openImage("fat12");
    TempDir dir;
    const std::string image = dir.file("kopi.img");
    const ImagingOptions options{1, 65536, 1 << 20};
    ImagingJobPtr running;
    {
        BackgroundHold hold;
        window.model->startImaging(first, image, options);
        running = window.model->imagingJobs().back();
        running->togglePause();
    }
    ASSERT_TRUE(spinUntil([&] { return DiskImager::imageInUse(image); }));

    auto second = window.openImage("fat16");
    auto* page = qobject_cast<SessionView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    Replaced<Panels::SaveFileFunction> panel(
        Panels::saveFile, [image](const Panels::SaveFile&) { return std::optional<std::string>(image); });
    auto* sheet = imagingSheetChoosing(*page);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->notices()->hasProblem());
    // The sheet says what the imager itself says of an image in use.
    EXPECT_EQ(*sheet->notices()->problem(), DiskImager::inUseMessage(image));
    // The copy would not continue this image: no notice says it would.
    EXPECT_FALSE(sheet->resumeCallout()->isVisibleTo(sheet));
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(window.model->imagingJobs().size(), 1u);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    drainEvents();

    window.model->startImaging(second, image, options);
    auto refused = window.model->imagingJobs().back();
    ASSERT_NE(refused, running);
    ASSERT_TRUE(spinUntil([&] { return refused->finished() && !refused->running(); }));
    drainEvents();
    EXPECT_FALSE(refused->copiedCompletely());
    EXPECT_EQ(refused->stats().message, DiskImager::inUseMessage(image));
    EXPECT_NE(window.row<JobRow>(sidebar::Imaging{refused->id})->statusLabel()->text(), "Færdig");
    auto* refusedPage = qobject_cast<ImagingView*>(window.view->page());
    ASSERT_NE(refusedPage, nullptr);
    EXPECT_NE(refusedPage->stateLabel()->palette().color(QPalette::WindowText), Style::Colors::green);

    running->togglePause();
    ASSERT_TRUE(spinUntil([&] { return running->finished() && !running->running(); }));
    EXPECT_TRUE(running->copiedCompletely());
    EXPECT_EQ(readBytes(image), readBytes(fixtureImage("fat12")));
}

// "Lav diskbillede" onto a name in a folder where someone has put a link at
// the mapfile's temporary name: the sheet says so before "Start kopiering",
// and the file the link leads to keeps its bytes.
TEST(ContentView, ImagingOntoALinkedNameIsRefused) {
    Window window;
    *window.asDevice = true;
    window.openImage("fat12");
    auto* page = qobject_cast<SessionView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    TempDir dir;
    const std::string image = dir.file("kopi.img");
    const std::string victim = dir.file("andres.txt");
    writeFile(victim, std::string("secret\n"));
    const std::string planted = temporaryMapFileOf(mapFileOf(image));
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    Replaced<Panels::SaveFileFunction> panel(
        Panels::saveFile, [image](const Panels::SaveFile&) { return std::optional<std::string>(image); });
    auto* sheet = imagingSheetChoosing(*page);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->notices()->hasProblem());
    EXPECT_EQ(*sheet->notices()->problem(), "Map-filens midlertidige navn " + planted +
                                                " er en symbolsk henvisning. Der skrives aldrig gennem en "
                                                "henvisning; fjern den, eller vælg et andet navn.");
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(window.model->imagingJobs().empty());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(readText(victim), "secret\n");
    EXPECT_FALSE(std::filesystem::exists(image));
}

// "Lav diskbillede" onto an image whose mapfile belongs to another source:
// one of another size is refused, one of another source of the same size
// (here the same bytes under another name) asks, and the copy goes on only
// once the user has said it is the same disk.
TEST(ContentView, ImagingOntoAnotherSourcesMapAsks) {
    Window window;
    *window.asDevice = true;
    auto first = window.openImage("fat12");
    TempDir dir;
    const std::string image = dir.file("kopi.img");
    window.model->startImaging(first, image, ImagingOptions{1, 65536, 1 << 20});
    auto done = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return done->finished() && !done->running(); }));
    ASSERT_TRUE(done->copiedCompletely());

    Replaced<Panels::SaveFileFunction> panel(
        Panels::saveFile, [image](const Panels::SaveFile&) { return std::optional<std::string>(image); });
    auto openSheet = [&]() -> ImagingSetupSheet* {
        auto* page = qobject_cast<SessionView*>(window.view->page());
        if (!page) return nullptr;
        auto* sheet = imagingSheetChoosing(*page);
        if (!sheet) return nullptr;
        if (sheet->notices()->hasDoubt()) sheet->notices()->confirmBox()->click();
        return sheet;
    };

    window.openImage("fat16");
    auto* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->notices()->hasProblem());
    EXPECT_EQ(*sheet->notices()->problem(), "Map-filen kopi.img.map hører til en kilde på 1.474.560 bytes, men denne "
                                            "kilde er på 33.554.432 bytes. Billedet er ikke en kopi af den; vælg et "
                                            "andet filnavn.");
    EXPECT_FALSE(sheet->resumeCallout()->isVisibleTo(sheet));
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    drainEvents();

    const std::string copy = dir.file("andet.img");
    std::filesystem::copy_file(fixtureImage("fat12"), copy);
    const size_t before = window.model->sessions().size();
    window.model->openImage(copy);
    ASSERT_TRUE(spinUntil([&] { return window.model->sessions().size() > before; }));
    auto second = window.model->sessions().back();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(second->quick()); }));
    drainEvents();
    sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->notices()->hasProblem());
    ASSERT_TRUE(sheet->otherSourceCallout()->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->otherSourceCallout()->messageLabel()->text().contains(QString::fromStdString(
        "lavet fra filen " + std::filesystem::canonical(fixtureImage("fat12")).string() + ".")))
        << sheet->otherSourceCallout()->messageLabel()->text().toStdString();
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->otherSourceBox(), Qt::LeftButton);
    ASSERT_TRUE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return window.model->imagingJobs().size() == 2; }));
    auto resumed = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return resumed->finished() && !resumed->running(); }));
    EXPECT_TRUE(resumed->copiedCompletely()) << resumed->stats().message.value_or("");
    EXPECT_EQ(RangeMap::recorded(image + ".map")->identity->text(), "file " + std::filesystem::canonical(copy).string());
}

// "Vælg …" in the imaging sheet with the real save panel: an image that the
// copy continues (its mapfile beside it) is taken without the question
// whether to replace it; another existing file is still asked about.
TEST(ContentView, ChoosingAnImageToContinueDoesNotAskToReplaceIt) {
    Window window;
    *window.asDevice = true;
    window.openImage("fat12");
    TempDir dir;
    const std::string resumed = dir.file("kopi.img"), other = dir.file("andet.img");
    writeFile(resumed, Bytes(4096));
    writeFile(resumed + ".map", "# Mapfile\n0x0 ? 1\n0x0 0x1000 +\n0x1000 0x167000 ?\n");
    writeFile(other, Bytes{});
    for (auto [path, asks] : {std::pair{resumed, false}, {other, true}}) {
        SCOPED_TRACE(path);
        auto* page = qobject_cast<SessionView*>(window.view->page());
        ASSERT_NE(page, nullptr);
        page->imagingAction()->trigger();
        ASSERT_TRUE(
            spinUntil([] { return qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* sheet = qobject_cast<ImagingSetupSheet*>(QApplication::activeModalWidget());
        // The panel runs its own loop: the test answers it from timers, the
        // question to replace with "Ja".
        bool asked = false, chosen = false;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&, path = path] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                asked = true;
                box->button(QMessageBox::Yes)->click();
            } else if (auto* panel = qobject_cast<QFileDialog*>(modal); panel && !chosen) {
                chosen = true;
                // Typed into the name field: selectFile leaves a field with focus as it is.
                auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(name, nullptr);
                name->setText(QString::fromStdString(path));
                // Later, from the panel's loop, so that this timer answers the question it may ask.
                QMetaObject::invokeMethod(panel, "accept", Qt::QueuedConnection);
            }
        });
        answer.start();
        QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
        answer.stop();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(asked, asks);
        ASSERT_TRUE(sheet->destination().has_value());
        EXPECT_EQ(sheet->destination()->string(), path);
        EXPECT_EQ(sheet->resuming(), !asks);
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        drainEvents();
    }
}

// "Stop" on the deep-scan card once the sweep has passed the partitions: the
// lost volumes it swept over are built and listed, beside the carved files.
TEST(ContentView, StoppedDeepScanKeepsTheVolumesOfTheSweptPart) {
    Window window;
    // The sweep's read of the chunk at 56 MiB waits until the test has pressed Stop.
    constexpr uint64_t heldChunk = 56u << 20;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<Gate>();
    gate->open = false;
    window.sourceOptions->beforeRead = [reached, gate](uint64_t offset, int64_t length) {
        if (offset != heldChunk || length != (4 << 20) || *reached) return;
        *reached = true;
        gate->wait();
    };
    auto session = window.openImage("damage_gpt_all_tables_zeroed");
    auto* overview = qobject_cast<SessionView*>(window.view->page())
                         ? window.view->page()->findChild<OverviewView*>()
                         : nullptr;
    ASSERT_NE(overview, nullptr);
    QTest::mouseClick(overview->deepScanCard()->startButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return reached->load(); }));
    drainEvents();
    QPushButton* stop = overview->deepScanCard()->runningView()->stopButton();
    ASSERT_TRUE(stop->isVisible());
    QTest::mouseClick(stop, Qt::LeftButton);
    gate->open = true;
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }));
    drainEvents();
    EXPECT_TRUE(std::holds_alternative<phase::Cancelled>(session->deep()));
    EXPECT_FALSE(session->deepCompleted());

    const std::pair<FileSystemType, uint64_t> lost[] = {
        {FileSystemType::fat32, 2048 * 512}, {FileSystemType::ntfs, 73728 * 512}, {FileSystemType::exfat, 98304 * 512}};
    for (const auto& [type, offset] : lost) {
        SCOPED_TRACE(rawValue(type));
        EXPECT_TRUE(std::any_of(session->volumes().begin(), session->volumes().end(),
                                [&](const VolumePtr& v) { return v->type == type && v->offset == offset; }));
    }
    EXPECT_EQ(overview->volumeRows().size(), session->volumes().size());
}

// A path with markup in it is shown as it stands, in the alert and in the
// labels and tooltips that show the session's name.
// A rescan stopped early read only the first part of the image: the files
// the finished scan carved from all of it stay, and so do the file systems.
TEST(ContentView, StoppedRescanKeepsTheFinishedScansCarvedFiles) {
    Window window;
    // Once armed, the sweep's read of the chunk at 8 MiB waits until the test has pressed Stop.
    constexpr uint64_t heldChunk = 8u << 20;
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<Gate>();
    gate->open = false;
    window.sourceOptions->beforeRead = [armed, reached, gate](uint64_t offset, int64_t length) {
        if (!*armed || offset != heldChunk || length != (4 << 20) || *reached) return;
        *reached = true;
        gate->wait();
    };
    auto session = window.openImage("damage_gpt_all_tables_zeroed");
    auto* overview = window.view->page()->findChild<OverviewView*>();
    ASSERT_NE(overview, nullptr);
    QPushButton* start = overview->deepScanCard()->startButton();
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return std::holds_alternative<phase::Finished>(session->deep()); }));
    drainEvents();
    ASSERT_TRUE(session->deepCompleted());

    // What the finished scan found: every volume, and each carved file by its place on the image.
    auto carvedFiles = [&] {
        std::set<std::pair<std::string, uint64_t>> files;
        for (auto& v : session->volumes())
            if (v->type == FileSystemType::carved)
                for (auto& file : v->root->allFiles()) files.emplace(file->name, file->fsID);
        return files;
    };
    auto volumeKeys = [&] {
        std::set<std::pair<std::string, uint64_t>> keys;
        for (auto& v : session->volumes()) keys.emplace(rawValue(v->type), v->offset);
        return keys;
    };
    const auto carved = carvedFiles();
    const auto volumes = volumeKeys();
    ASSERT_GE(volumes.size(), 4u);
    // Some carved files lie past the held chunk, so a sweep stopped there cannot find them again.
    ASSERT_TRUE(std::any_of(carved.begin(), carved.end(), [](const auto& f) { return f.second > heldChunk; }));

    ASSERT_EQ(start->text(), QStringLiteral("Scan igen"));
    *armed = true;
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return reached->load(); }));
    drainEvents();
    QPushButton* stop = overview->deepScanCard()->runningView()->stopButton();
    ASSERT_TRUE(stop->isVisible());
    QTest::mouseClick(stop, Qt::LeftButton);
    gate->open = true;
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }));
    drainEvents();
    EXPECT_TRUE(std::holds_alternative<phase::Cancelled>(session->deep()));

    EXPECT_EQ(carvedFiles(), carved);
    EXPECT_EQ(volumeKeys(), volumes);
    // One carved volume, counted as it now stands, and shown on the page.
    EXPECT_EQ(std::count_if(session->volumes().begin(), session->volumes().end(),
                            [](const VolumePtr& v) { return v->type == FileSystemType::carved; }),
              1);
    for (auto& v : session->volumes()) {
        if (v->type == FileSystemType::carved) {
            EXPECT_EQ(session->volumeStats().at(v->id).files, static_cast<int64_t>(carved.size()));
        }
    }
    EXPECT_EQ(overview->volumeRows().size(), session->volumes().size());
}

// Folders selected in the table: the pane and the status line give what a
// recovery of them would write, counted off the GUI thread, as the recovery
// sheet does, and not the rows' own sizes.
TEST(ContentView, SelectionShowsWhatItsRecoveryWouldWrite) {
    Window window;
    window.openImage("fat32", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    PreviewPane* pane = browser->previewPane();
    ASSERT_TRUE(pane->isVisible());

    // Two folders and a file, chosen with clicks, the file's size among the counted.
    const std::vector<std::string> chosen = {"Billeder", "Dokumenter", "Æbleskiver opskrift.txt"};
    RecoverSheet::Summary expected;
    for (auto& row : readManifest("fat32")) {
        if (row.isFolder()) continue;
        if (row.path.rfind("Billeder/", 0) != 0 && row.path.rfind("Dokumenter/", 0) != 0 && row.path != chosen[2]) continue;
        expected.files += 1;
        expected.bytes += std::stoull(row.size);
        if (row.status != "existing") expected.lost += 1;
    }
    ASSERT_GE(expected.files, 4);
    {
        BackgroundHold hold;
        bool first = true;
        for (auto& name : chosen) {
            const auto& rows = browser->rows();
            auto at = std::find_if(rows.begin(), rows.end(), [&](const FileNodePtr& n) { return n->name == name; });
            ASSERT_NE(at, rows.end()) << name;
            const QRect place = browser->table()->visualRect(browser->table()->model()->index(static_cast<int>(at - rows.begin()), 0));
            QTest::mouseClick(browser->table()->viewport(), Qt::LeftButton, first ? Qt::KeyboardModifiers{} : Qt::ControlModifier,
                              place.center());
            first = false;
        }
        drainEvents();
        ASSERT_EQ(browser->selection().size(), 3u);
        ASSERT_EQ(pane->severalView()->isVisible(), true);
        EXPECT_EQ(pane->severalCount()->text(), QStringLiteral("3 elementer markeret"));
        // While the folders are counted on a worker, no size is claimed.
        EXPECT_EQ(pane->severalBytes()->text(), QString());
        EXPECT_EQ(browser->statusTexts().at(1), QStringLiteral("3 markeret"));
    }
    ASSERT_TRUE(spinUntil([&] { return !pane->severalBytes()->text().isEmpty(); }));
    EXPECT_EQ(pane->severalBytes()->text().toStdString(), Fmt::selection(expected));
    EXPECT_EQ(browser->statusTexts().at(1).toStdString(), "3 markeret · " + formatBytes(expected.bytes));

    // The sheet for the same selection says the same.
    QTest::mouseClick(pane->severalRecover(), Qt::LeftButton);
    auto sheets = browser->findChildren<RecoverSheet*>();
    ASSERT_EQ(sheets.size(), 1);
    ASSERT_TRUE(spinUntil([&] { return sheets.front()->summary().has_value(); }));
    EXPECT_EQ(*sheets.front()->summary(), expected);
    EXPECT_EQ(sheets.front()->summaryLabel()->text(), pane->severalBytes()->text());
    sheets.front()->close();
    drainEvents();
}

// Unreadable sectors bring advice that the session can follow: a disk can be
// imaged from the menu, an image file cannot, and its advice does not send
// the user to a disabled item.
TEST(ContentView, UnreadableSectorsBringAdviceThatFitsTheSource) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "disk" : "image file");
        Window window;
        *window.asDevice = device;
        window.sourceOptions->simulatedBadRanges.push_back({0, 512, EIO});
        auto session = window.openImage("fat16");
        ASSERT_EQ(session->badSectors(), 1);
        auto* page = qobject_cast<SessionView*>(window.view->page());
        ASSERT_NE(page, nullptr);
        auto* overview = page->findChild<OverviewView*>();
        ASSERT_NE(overview, nullptr);
        Callout* advice = overview->badSectorAdvice();
        ASSERT_NE(advice, nullptr);
        ASSERT_TRUE(advice->isVisible());
        EXPECT_EQ(page->imagingAction()->isEnabled(), device);
        if (device) {
            EXPECT_EQ(advice->titleLabel()->text(), "Disken har ulæselige sektorer (1)");
            EXPECT_EQ(advice->messageLabel()->text(),
                      "Overvej at lave et diskbillede (menuen ⋮ øverst), og scan derefter billedet i stedet for disken.");
        } else {
            EXPECT_EQ(advice->titleLabel()->text(), "Billedet har ulæselige sektorer (1)");
            EXPECT_EQ(advice->messageLabel()->text(),
                      "Filer, der ligger på dem, gendannes med nuller i stedet for de bytes, der ikke kunne læses.");
        }
    }
}

// The window speaks of the system it runs on, and in Danish: the start
// page's advice, the opening banner, the disk page's tiles and its text for
// a disk whose partition table lists nothing.
TEST(ContentView, TextsNameThisSystemAndThePartitionSchemeInDanish) {
    Window window;
    auto shownTexts = [&] {
        QStringList texts;
        for (QLabel* label : window.view->findChildren<QLabel*>())
            if (label->isVisible()) texts << label->text();
        for (ActionTile* tile : window.view->findChildren<ActionTile*>())
            if (tile->isVisible()) texts << tile->title() << tile->text();
        return texts;
    };
    ASSERT_NE(qobject_cast<WelcomeView*>(window.view->page()), nullptr);
    EXPECT_TRUE(shownTexts().contains(
        "For at læse en fysisk disk beder Linux om din administratoradgangskode. Adgangen gælder kun læsning."));
    EXPECT_TRUE(shownTexts().filter("macOS").isEmpty()) << shownTexts().filter("macOS").join('\n').toStdString();

    // A disk whose GUID partition table lists no partition.
    DiskInfo bare = window.disks->front();
    bare.bsdName = "disk9";
    bare.content = "GUID_partition_scheme";
    bare.partitions.clear();
    window.disks->push_back(bare);
    window.model->refreshDisks();
    window.waitForDisks();
    drainEvents();
    window.select(sidebar::Disk{"disk9"});
    auto* page = qobject_cast<DiskDetailView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->noPartitionsText(), nullptr);
    EXPECT_EQ(page->noPartitionsText()->text(), "Ingen partitioner – indhold: GUID-partitionstabel (GPT)");
    EXPECT_EQ(page->unmountTile()->text(), "Afmonter diskens volumener, så Linux ikke skriver til den under redningen.");
    EXPECT_TRUE(shownTexts().filter("macOS").isEmpty()) << shownTexts().filter("macOS").join('\n').toStdString();
    EXPECT_TRUE(shownTexts().filter("_partition_scheme").isEmpty());

    // The running system's disk: its notice points to this system's file manager.
    DiskInfo boot = window.disks->front();
    ASSERT_FALSE(boot.partitions.empty());
    boot.bsdName = "disk8";
    boot.partitions.front().mountPoint = "/";
    window.disks->push_back(boot);
    window.model->refreshDisks();
    window.waitForDisks();
    drainEvents();
    window.select(sidebar::Disk{"disk8"});
    page = qobject_cast<DiskDetailView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->bootNotice(), nullptr);
    EXPECT_TRUE(shownTexts().filter("Finder").isEmpty()) << shownTexts().filter("Finder").join('\n').toStdString();

    // A disk image's header says what it is once, in Danish, and a mapped
    // device's bus is named in Danish.
    DiskInfo mapped = bare;
    mapped.bsdName = "dm-3";
    mapped.busProtocol = "Virtual";
    mapped.isSolidState = false;
    mapped.isDiskImage = false;
    window.disks->push_back(mapped);
    window.model->refreshDisks();
    window.waitForDisks();
    drainEvents();
    const std::vector<std::pair<std::string, QStringList>> headers = {
        {"disk5", {"disk5", "·", "Diskbillede"}},
        {"dm-3", {"dm-3", "·", "Virtuel", "·", "Harddisk/flash"}},
    };
    for (const auto& [name, facts] : headers) {
        SCOPED_TRACE(name);
        window.select(sidebar::Disk{name});
        page = qobject_cast<DiskDetailView*>(window.view->page());
        ASSERT_NE(page, nullptr);
        QStringList header;
        for (QLabel* label : page->header()->findChildren<QLabel*>())
            if (!label->text().isEmpty()) header << label->text();
        const auto at = header.indexOf(QString::fromStdString(name));
        ASSERT_GE(at, 0) << header.join(" ").toStdString();
        EXPECT_EQ(header.mid(at, facts.size()), facts) << header.join(" ").toStdString();
        const QStringList after = header.mid(at);
        EXPECT_TRUE(after.filter("Disk Image").isEmpty() && after.filter("Virtual").isEmpty())
            << header.join(" ").toStdString();
    }
}

// At the window's least size the Files tab's filters stand apart: the two
// pickers keep room for their text and arrow, and the check box does not
// lie on them.
TEST(ContentView, FilterBarFitsAtTheLeastWindowSize) {
    Window window;
    window.view->resize(1220, 700);
    window.openImage("fat32", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    ASSERT_EQ(window.view->size(), QSize(1220, 700));
    QWidget* bar = browser->statusPicker()->parentWidget();
    const QRect status = browser->statusPicker()->geometry();
    const QRect type = browser->typePicker()->geometry();
    const QRect good = browser->goodOnlyBox()->geometry();
    SCOPED_TRACE(QStringLiteral("bar %1 wide; status %2-%3, type %4-%5, box %6-%7")
                     .arg(bar->width()).arg(status.left()).arg(status.right()).arg(type.left()).arg(type.right())
                     .arg(good.left()).arg(good.right()).toStdString());
    EXPECT_FALSE(status.intersects(type));
    EXPECT_FALSE(type.intersects(good));
    EXPECT_FALSE(status.intersects(good));
    for (QComboBox* picker : {browser->statusPicker(), browser->typePicker()})
        EXPECT_GE(picker->width(), picker->sizeHint().width()) << picker->accessibleName().toStdString();
    EXPECT_GE(good.width(), browser->goodOnlyBox()->sizeHint().width());
    EXPECT_LE(good.right(), bar->contentsRect().right());
    EXPECT_GE(browser->breadcrumb()->width(), 0);
}

// A sidebar whose disks fit at the window's default size scrolls once the
// window is made smaller; its scroll bar then lies beside the rows, never
// over the disks' health dots.
TEST(ContentView, SidebarScrollBarLeavesTheHealthDotsFree) {
    Window window;
    QListWidget* list = window.sidebar().list();
    QScrollBar* scroll = list->verticalScrollBar();
    // As many disks as the list shows at 1440 × 900 without scrolling.
    const DiskInfo model = window.disks->front();
    for (int i = 0; i < 40; ++i) {
        DiskInfo more = model;
        more.bsdName = "disk" + std::to_string(40 + i);
        window.disks->push_back(more);
        window.model->refreshDisks();
        window.waitForDisks();
        drainEvents();
        if (scroll->isVisible()) {
            window.disks->pop_back();
            window.model->refreshDisks();
            window.waitForDisks();
            drainEvents();
            break;
        }
    }
    ASSERT_FALSE(scroll->isVisible());
    window.view->resize(1220, 700);
    drainEvents();
    ASSERT_TRUE(scroll->isVisible());

    for (int position : {scroll->minimum(), scroll->maximum()}) {
        scroll->setValue(position);
        drainEvents();
        const QRect bar(scroll->mapTo(window.view.get(), QPoint(0, 0)), scroll->size());
        for (const DiskInfo& disk : *window.disks) {
            auto* row = window.row<DiskRow>(sidebar::Disk{disk.bsdName});
            ASSERT_NE(row, nullptr);
            HealthDot* dot = row->healthDot();
            const QRect place(dot->mapTo(window.view.get(), QPoint(0, 0)), dot->size());
            EXPECT_FALSE(place.intersects(bar)) << disk.bsdName << " at " << position;
            EXPECT_LE(row->geometry().right(), list->viewport()->rect().right()) << disk.bsdName;
        }
    }
}

TEST(ContentView, NamesAndPathsShowAsPlainText) {
    Window window;
    const std::string marked = "x/<b>fed</b>&amp;.img";
    window.model->openImage(marked);
    ASSERT_TRUE(spinUntil([&] { return window.view->alert() != nullptr; }));
    QMessageBox* alert = window.view->alert();
    ASSERT_NE(alert->informativeText().indexOf("<b>fed</b>&amp;.img"), -1);
    bool shown = false;
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (!label->text().contains("<b>fed</b>")) continue;
        shown = true;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    EXPECT_TRUE(shown);
    QTest::mouseClick(alert->buttons()[0], Qt::LeftButton);
    drainEvents();

    // A session of an image whose name looks like markup.
    TempDir dir;
    std::string image = dir.file("<i>skrå&amp;.img");
    std::filesystem::copy_file(fixtureImage("fat12"), image);
    window.model->openImage(image);
    ASSERT_TRUE(spinUntil([&] { return !window.model->sessions().empty(); }));
    drainEvents();
    for (QLabel* label : window.view->window()->findChildren<QLabel*>()) {
        if (!label->text().contains("<i>skrå")) continue;
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    for (QWidget* widget : window.view->window()->findChildren<QWidget*>()) {
        if (!widget->toolTip().contains("skrå")) continue;
        EXPECT_FALSE(widget->toolTip().contains("<i>")) << widget->toolTip().toStdString();
    }
}

// At the window's least width the imaging page's tiles are narrow: a title
// that does not fit is cut with "…" inside its tile, never cut off by the
// tile's edge in the middle of a letter.
TEST(ContentView, ImagingTileTitlesFitOrEndInAnEllipsisAtTheLeastWidth) {
    Window window;
    TempDir dir;
    auto session = window.openImage("fat12");
    window.view->resize(1220, 700);
    window.model->startImaging(session, dir.file("a.img"), ImagingOptions{1, 65536, 1 << 20});
    auto job = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return job->finished(); }));
    drainEvents();
    auto* page = qobject_cast<ImagingView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    const QFontMetrics caption(Style::font(Style::TextStyle::caption));
    int cut = 0;
    for (int i = 0; i < page->tiles()->count(); ++i) {
        auto* tile = qobject_cast<StatTile*>(page->tiles()->tile(i));
        ASSERT_NE(tile, nullptr);
        SCOPED_TRACE(tile->title().toStdString());
        auto* title = tile->findChild<QLabel*>();
        ASSERT_NE(title, nullptr);
        // The title's room: the tile less its margins of 12, its symbol and their gap of 5.
        const int room = tile->width() - 24 - caption.height() - 5;
        const bool fits = caption.horizontalAdvance(tile->title()) <= room;
        if (!fits) ++cut;
        EXPECT_LE(title->geometry().right(), tile->width() - 12);
        // What is drawn on the title's line ends where the whole title, or
        // the title cut with "…", ends: not at the edge of a letter cut off.
        const QString shown = caption.elidedText(tile->title(), Qt::ElideRight, title->width());
        EXPECT_EQ(shown.endsWith(QStringLiteral("…")), !fits) << shown.toStdString();
        const QImage picture = tile->grab().toImage();
        ASSERT_EQ(picture.devicePixelRatio(), 1.0);
        const QColor background = picture.pixelColor(tile->width() / 2, 2);
        const int end = title->x() + caption.horizontalAdvance(shown);
        const int dots = end - caption.horizontalAdvance(QStringLiteral("…"));
        const int baseline = title->y() + (title->height() - caption.height()) / 2 + caption.ascent();
        int last = -1, topOfDots = picture.height();
        for (int x = title->x(); x < picture.width(); ++x)
            for (int y = title->y(); y <= title->geometry().bottom(); ++y) {
                QColor c = picture.pixelColor(x, y);
                if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                        std::abs(c.blue() - background.blue()) <= 60)
                    continue;
                last = x;
                if (x > dots + 1) topOfDots = std::min(topOfDots, y);
            }
        EXPECT_LE(last, end + 1);
        EXPECT_GE(last, end - 4);
        // The end of a cut title is "…": dots on the baseline, no letter above them.
        if (!fits) {
            EXPECT_GE(topOfDots, baseline - 3);
        }
    }
    // The longest title, "Siden sidste gode læsning", does not fit at this width.
    EXPECT_GT(cut, 0);
}

// The imaging page in the window shows no state that does not hold: a copy
// that could not begin is not green, has no image to scan and no "0 bytes"
// left; a paused or stopped copy shows no current rate or remaining time; a
// resumed copy's rate chart goes on from where the earlier run ended.
TEST(ContentView, ImagingPageShowsOnlyWhatHolds) {
    Window window;
    TempDir dir;
    auto session = window.openImage("fat12");
    const ImagingOptions options{1, 65536, 1 << 20};
    auto page = [&] { return qobject_cast<ImagingView*>(window.view->page()); };

    window.model->startImaging(session, dir.file("no/such/folder/x.img"), options);
    auto failed = window.model->imagingJobs().back();
    ASSERT_TRUE(spinUntil([&] { return failed->finished(); }));
    drainEvents();
    ASSERT_NE(page(), nullptr);
    // A copy that could not begin is drawn as a failure, not as a pass under way.
    EXPECT_EQ(page()->stateLabel()->palette().color(QPalette::WindowText), Style::Colors::red)
        << page()->stateLabel()->text().toStdString();
    EXPECT_TRUE(page()->scanButton()->isVisible());
    EXPECT_FALSE(page()->scanButton()->isEnabled());
    // Drawn as disabled: not the accent fill and white title it has when it can be pressed.
    const QPalette scanColours = page()->scanButton()->palette();
    EXPECT_NE(scanColours.color(QPalette::Disabled, QPalette::Button),
              scanColours.color(QPalette::Active, QPalette::Button));
    EXPECT_NE(scanColours.color(QPalette::Disabled, QPalette::ButtonText),
              scanColours.color(QPalette::Active, QPalette::ButtonText));
    EXPECT_EQ(scanColours.color(QPalette::Active, QPalette::Button), Style::accent());
    const QImage disabledScan = page()->scanButton()->grab().toImage();
    EXPECT_EQ(page()->tile("Tilbage")->value(), "–");

    // A copy paused before its first read.
    ImagingJobPtr job;
    {
        BackgroundHold hold;
        window.model->startImaging(session, dir.file("a.img"), options);
        job = window.model->imagingJobs().back();
        job->togglePause();
    }
    ASSERT_TRUE(job->paused());
    ASSERT_TRUE(spinUntil([&] { return job->samples().size() >= 2; }));
    drainEvents();
    ASSERT_EQ(window.view->pageKey(), "imaging:" + job->id.string());
    EXPECT_EQ(page()->tile("Hastighed nu")->value(), "–");
    EXPECT_EQ(page()->tile("Resttid (anslået)")->value(), "–");

    QTest::mouseClick(page()->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return job->finished() && !job->running(); }));
    drainEvents();
    EXPECT_TRUE(page()->stateLabel()->text().startsWith("Stoppet."));
    // A stop is the user's, no failure.
    EXPECT_EQ(page()->stateLabel()->palette().color(QPalette::WindowText), Style::accent());
    EXPECT_EQ(page()->tile("Hastighed nu")->value(), "–");
    EXPECT_EQ(page()->tile("Resttid (anslået)")->value(), "–");
    EXPECT_TRUE(page()->scanButton()->isEnabled());
    EXPECT_NE(page()->scanButton()->grab().toImage(), disabledScan);

    // Resumed, again held paused: its samples come after the earlier ones.
    const size_t earlier = job->samples().size();
    const double lastTime = job->samples().back().time;
    job->togglePause();
    QTest::mouseClick(page()->resumeButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return job->samples().size() >= earlier + 2; }));
    for (size_t i = earlier; i < job->samples().size(); ++i) EXPECT_GE(job->samples()[i].time, lastTime);
    drainEvents();
    EXPECT_EQ(page()->rateLine()->count(), static_cast<int>(job->samples().size()));
    job->togglePause();
    ASSERT_TRUE(spinUntil([&] { return job->finished() && !job->running(); }));
    drainEvents();
    EXPECT_EQ(page()->stateLabel()->text(), "Færdig");
    EXPECT_EQ(page()->stateLabel()->palette().color(QPalette::WindowText), Style::Colors::green);
    EXPECT_EQ(readBytes(dir.file("a.img")), readBytes(fixtureImage("fat12")));
}

// A copy whose destination is unmounted under it, held paused until then and
// stopped: the page and the sidebar say it failed, never "Færdig", and
// "Genoptag" says the image is gone instead of copying into a new file under
// its path.
TEST(ContentView, ImagingOntoADestinationThatGoesAwayFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    Window window;
    TempDir dir;
    const std::string mount = dir.file("ud");
    ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount};
    auto session = window.openImage("fat12");
    ImagingJobPtr job;
    {
        BackgroundHold hold;
        window.model->startImaging(session, mount + "/a.img", {1, 65536, 1 << 20});
        job = window.model->imagingJobs().back();
        job->togglePause();
    }
    ASSERT_TRUE(spinUntil([&] { return job->samples().size() >= 1; }));
    ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0);
    // Stopped while paused, with the whole disk still to copy.
    job->stop();
    ASSERT_TRUE(spinUntil([&] { return job->finished() && !job->running(); }));
    drainEvents();

    auto* page = qobject_cast<ImagingView*>(window.view->page());
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page->stateLabel()->text(), "Færdig");
    EXPECT_TRUE(page->stateLabel()->text().contains("findes ikke længere")) << page->stateLabel()->text().toStdString();
    EXPECT_EQ(page->stateLabel()->palette().color(QPalette::WindowText), Style::Colors::red);
    auto* row = window.row<JobRow>(sidebar::Imaging{job->id});
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->statusLabel()->text(), "Færdig");
    EXPECT_EQ(row->symbolView()->symbol(), "exclamationmark.triangle.fill");
    EXPECT_FALSE(job->copiedCompletely());
    EXPECT_NE(::access((mount + "/a.img.map").c_str(), F_OK), 0);
    // The reason is shown whole on the page, and cut with "…" in the
    // sidebar, whose row's tooltip holds all of it after the image's path.
    const QString reason = page->stateLabel()->text();
    EXPECT_TRUE(reason.endsWith("og map-filen er ikke skrevet ved siden af.")) << reason.toStdString();
    const QLabel* state = page->stateLabel();
    const QRect needed = state->fontMetrics().boundingRect(
        QRect(0, 0, state->width(), 100000), state->wordWrap() ? Qt::TextWordWrap : 0, reason);
    EXPECT_LE(needed.width(), state->width());
    EXPECT_LE(needed.height(), state->height());
    EXPECT_LE(state->mapTo(page, QPoint(state->width(), 0)).x(), page->viewport()->width());
    EXPECT_EQ(row->statusLabel()->fullText(), reason);
    EXPECT_TRUE(row->statusLabel()->text().endsWith(QChar(0x2026))) << row->statusLabel()->text().toStdString();
    EXPECT_EQ(row->toolTip(), QString::fromStdString(mount + "/a.img") + "\n" + reason);
    EXPECT_TRUE(row->statusLabel()->toolTip().isEmpty());

    // "Genoptag" does not go on in a new file under the old path, now in the
    // bare mount point: the job says the image is gone.
    ASSERT_TRUE(page->resumeButton()->isEnabled());
    QTest::mouseClick(page->resumeButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil(
        [&] { return job->finished() && !job->running() && job->stats().outcome == ImagingOutcome::refused; },
        std::chrono::seconds(20)))
        << job->stats().phase << ": " << job->stats().message.value_or("");
    drainEvents();
    EXPECT_TRUE(page->stateLabel()->text().contains("findes ikke længere")) << page->stateLabel()->text().toStdString();
    EXPECT_EQ(page->stateLabel()->palette().color(QPalette::WindowText), Style::Colors::red);
    EXPECT_NE(row->statusLabel()->fullText(), "Færdig");
    EXPECT_FALSE(job->copiedCompletely());
    EXPECT_NE(::access((mount + "/a.img").c_str(), F_OK), 0);
    EXPECT_NE(::access((mount + "/a.img.map").c_str(), F_OK), 0);
}

// The right button on a session that is not selected opens its menu and
// selects nothing; closing it from there leaves the page shown as it was.
TEST(ContentView, ClosingAnotherSessionFromItsMenuLeavesTheSelectionAlone) {
    Window window;
    auto other = window.openImage("fat12");
    auto shown = window.openImage("fat16");
    ASSERT_EQ(window.model->selection(), SidebarItem(sidebar::Session{shown->id}));
    QWidget* page = window.view->page();
    QListWidget* list = window.sidebar().list();
    QRect place = list->visualItemRect(window.sidebar().itemFor(sidebar::Session{other->id}));
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, place.center());
    QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, place.center());
    drainEvents();
    EXPECT_EQ(window.model->selection(), SidebarItem(sidebar::Session{shown->id}));
    std::unique_ptr<QMenu> menu(window.sidebar().contextMenuFor(sidebar::Session{other->id}));
    ASSERT_NE(menu, nullptr);
    menu->actions()[0]->trigger();
    drainEvents();
    ASSERT_EQ(window.model->sessions().size(), 1u);
    EXPECT_EQ(window.model->selection(), SidebarItem(sidebar::Session{shown->id}));
    EXPECT_EQ(window.view->page(), page);
}

// Up and Down go from row to row, over the section headers and status texts.
TEST(ContentView, SidebarKeysStepOverHeaders) {
    Window window;
    auto session = window.openImage("fat12");
    window.select(sidebar::Welcome{});
    QListWidget* list = window.sidebar().list();
    list->setFocus();
    std::vector<SidebarItem> expected;
    for (const DiskInfo& disk : window.model->disks()) expected.push_back(sidebar::Disk{disk.bsdName});
    expected.push_back(sidebar::Session{session->id});
    for (const SidebarItem& item : expected) {
        QTest::keyClick(list, Qt::Key_Down);
        drainEvents();
        EXPECT_EQ(window.model->selection(), std::optional<SidebarItem>(item));
    }
    // At the last row Down stays; Up goes back over the "Scanninger" header.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(window.model->selection(), std::optional<SidebarItem>(expected.back()));
    QTest::keyClick(list, Qt::Key_Up);
    drainEvents();
    EXPECT_EQ(window.model->selection(), std::optional<SidebarItem>(expected[expected.size() - 2]));
}

// What a model told its views: rows announced, and every reset or change of layout.
struct ModelSignals {
    int inserted = 0, resets = 0, layouts = 0;
    explicit ModelSignals(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this] { ++inserted; });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, [this] { ++layouts; });
    }
};

// A deep scan lands in the window while the browser lists the volume's root
// (a reformatted volume: two files, until the deep scan adds the folder of
// the lost folders): the folder comes in as a new row of the listing and of
// the folder outline, and what the user unfolded, chose and scrolled to stays.
TEST(ContentView, ADeepScansMergeKeepsWhatTheBrowserShows) {
    Window window;
    auto session = window.openImage("damage_fat32_reformatted", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    ASSERT_EQ(session->volumes().size(), 1u);
    const FileNodePtr root = session->volumes()[0]->root;
    ASSERT_EQ(browser->folder(), root);
    ASSERT_EQ(browser->rows().size(), 2u);
    ASSERT_FALSE(root->folders());

    // The volume's row unfolded in the outline; the last file chosen, at the
    // top of a table one row high.
    FolderTree* tree = browser->folderTree();
    FolderTreeModel* outlineModel = tree->folderModel();
    tree->expand(outlineModel->indexOf(root));
    const FileNodePtr chosen = browser->rows().back();
    browser->setSelection({chosen->id});
    FileTable* table = browser->table();
    table->setFixedHeight(table->header()->height() + table->sizeHintForRow(0) + 2 * table->frameWidth() + 4);
    drainEvents();
    table->scrollToBottom();
    drainEvents();
    ASSERT_EQ(table->indexAt(QPoint(0, 0)).row(), 1);

    ModelSignals rows(table->model()), outline(outlineModel);
    session->startDeepScan();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }, std::chrono::seconds(300)));
    drainEvents();

    // The folder of the lost folders, first among the rows, announced.
    ASSERT_EQ(browser->rows().size(), 3u);
    EXPECT_TRUE(browser->rows().front()->isDirectory);
    EXPECT_EQ(rows.resets, 0);
    EXPECT_EQ(rows.inserted, 1);
    EXPECT_EQ(outline.resets, 0);
    EXPECT_GE(outline.inserted, 1);  // the section of the signature finds
    EXPECT_EQ(outlineModel->rowCount(outlineModel->indexOf(root)), 1);
    // Where the user was stays.
    EXPECT_EQ(browser->folder(), root);
    EXPECT_EQ(outlineModel->node(tree->currentIndex()), root);
    EXPECT_TRUE(tree->isExpanded(outlineModel->indexOf(root)));
    EXPECT_EQ(browser->selection(), std::unordered_set<int64_t>{chosen->id});
    EXPECT_TRUE(table->selectionModel()->isRowSelected(2, {}));
    EXPECT_EQ(browser->rows()[static_cast<size_t>(table->indexAt(QPoint(0, 0)).row())], chosen);
}

// The outline announces the folders a merge adds below folders it has loaded,
// at their places, and builds nothing anew; folders not loaded yet are read
// when they are unfolded.
TEST(ContentView, TheFolderOutlineAnnouncesFoldersAddedBelowLoadedOnes) {
    auto root = FileNode::make("", true);
    auto a = FileNode::make("a", true), c = FileNode::make("c", true), inner = FileNode::make("indre", true);
    root->add(a), root->add(c), a->add(inner);
    auto volume = Volume::make(FileSystemType::fat32, "V", 0, 1 << 20, root, origin::partitionTable);
    FolderTreeModel model;
    model.setVolumes({volume});
    const QModelIndex volumeRow = model.indexOf(root);
    ASSERT_EQ(model.rowCount(volumeRow), 2);
    const QModelIndex aRow = model.indexOf(a);
    ASSERT_EQ(model.rowCount(aRow), 1);
    const QPersistentModelIndex cRow = model.indexOf(c);

    ModelSignals told(&model);
    std::vector<std::tuple<FileNodePtr, int, int>> announced;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex& parent, int first, int last) {
        announced.emplace_back(model.node(parent), first, last);
    });
    root->add(FileNode::make("b", true));
    a->add(FileNode::make("0", true));
    inner->add(FileNode::make("dybt", true));  // below a folder not loaded
    root->add(FileNode::make("fil.txt", false, 1));
    root->sortChildren();  // b between a and c, 0 before indre
    model.setVolumes({volume});

    EXPECT_EQ(told.resets, 0);
    const std::vector<std::tuple<FileNodePtr, int, int>> expected = {{root, 1, 1}, {a, 0, 0}};
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(model.rowCount(volumeRow), 3);
    EXPECT_EQ(cRow.row(), 2);
    EXPECT_EQ(model.node(cRow), c);
    EXPECT_EQ(model.rowCount(model.indexOf(inner)), 1);
}

// A scattered selection of 100,000 rows, set and kept through a scan's merge:
// Qt is never asked to compare one selection of many ranges with another
// (that comparison is quadratic in the ranges); every change it reports has
// an empty side, and the rows it shows selected are the browser's.
TEST(ContentView, AScatteredSelectionIsAppliedWithoutComparingSelections) {
    Window window;
    auto session = window.openImage("damage_fat32_reformatted", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);

    // A folder of 100,000 files, named so that the listing keeps their order.
    constexpr int count = 100000;
    auto folder = FileNode::make("Mange", true);
    std::vector<FileNodePtr> files;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "f%06d.txt", i);
        files.push_back(FileNode::make(name, false, 100));
        folder->add(files.back());
    }
    folder->sortChildren();
    browser->setFolder(folder);
    drainEvents();
    ASSERT_EQ(browser->rows().size(), static_cast<size_t>(count));
    ASSERT_EQ(browser->rows()[1], files[1]);

    QItemSelectionModel* selection = browser->table()->selectionModel();
    struct Change {
        qsizetype selected, deselected;
    };
    std::vector<Change> changes;
    QObject::connect(selection, &QItemSelectionModel::selectionChanged,
                     [&](const QItemSelection& selected, const QItemSelection& deselected) {
                         changes.push_back({selected.size(), deselected.size()});
                     });
    auto selectedRows = [&] {
        int64_t rows = 0;
        for (const QItemSelectionRange& range : selection->selection()) rows += range.height();
        return rows;
    };
    auto expectOneSidedChanges = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_FALSE(changes.empty());
        for (const Change& change : changes)
            EXPECT_TRUE(change.selected == 0 || change.deselected == 0)
                << change.selected << " ranges selected against " << change.deselected << " deselected";
        changes.clear();
    };

    // All rows, then every other row, then the rows in pairs.
    std::unordered_set<int64_t> all;
    for (const auto& file : files) all.insert(file->id);
    browser->setSelection(all);
    expectOneSidedChanges("all rows");
    std::unordered_set<int64_t> everyOther, pairs;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) everyOther.insert(files[static_cast<size_t>(i)]->id);
        if (i % 4 < 2) pairs.insert(files[static_cast<size_t>(i)]->id);
    }
    browser->setSelection(everyOther);
    expectOneSidedChanges("every other row");
    EXPECT_EQ(selectedRows(), count / 2);
    EXPECT_TRUE(selection->isRowSelected(2, {}));
    EXPECT_FALSE(selection->isRowSelected(3, {}));
    browser->setSelection(pairs);
    expectOneSidedChanges("pairs");
    EXPECT_EQ(selectedRows(), count / 2);
    EXPECT_EQ(browser->statusTexts().at(1).toStdString(), "50.000 markeret · " + formatBytes(50000 * 100));

    // New files land inside the selected pairs and at the end; a deep scan's
    // merge reloads the listing with the selection kept.
    std::vector<FileNodePtr> added;
    for (int i = 0; i < count; i += 4000) {
        std::snprintf(name, sizeof name, "f%06da.txt", i);
        added.push_back(FileNode::make(name, false, 100));
        folder->add(added.back());
    }
    folder->sortChildren();
    session->startDeepScan();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }, std::chrono::seconds(300)));
    drainEvents();
    ASSERT_EQ(browser->rows().size(), count + added.size());
    EXPECT_EQ(browser->selection(), pairs);
    expectOneSidedChanges("merge");
    EXPECT_EQ(selectedRows(), count / 2);
    EXPECT_TRUE(selection->isRowSelected(0, {}));
    EXPECT_FALSE(selection->isRowSelected(1, {}));  // the new file between the first pair
    EXPECT_TRUE(selection->isRowSelected(2, {}));
}

namespace {

// Whether a label shows its whole text inside the widget `within`: the text,
// wrapped as the label wraps it, fits the label, and the label lies inside.
::testing::AssertionResult showsWholeText(const QLabel* label, const QWidget* within) {
    const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 100000),
                                                           label->wordWrap() ? Qt::TextWordWrap : 0, label->text());
    const QRect place(label->mapTo(within, QPoint(0, 0)), label->size());
    if (needed.width() <= label->width() && needed.height() <= label->height() && within->rect().contains(place))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << label->text().toStdString() << "\" needs " << needed.width() << "x"
                                         << needed.height() << ", has " << label->width() << "x" << label->height()
                                         << " at " << place.left() << ".." << place.right() << " in "
                                         << within->width();
}

}  // namespace

// At the window's least size the folder path and the pane's selection line
// show whole or cut with "…" (the path's titles whole in their tooltips),
// never cut at an edge.
TEST(ContentView, PathAndSelectionLineAreWholeOrElidedAtTheLeastWindowSize) {
    Window window;
    window.view->resize(1220, 700);
    auto session = window.openImage("fat32", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    const FileNodePtr root = session->volumes()[0]->root;
    auto child = [](const FileNodePtr& folder, const std::string& name) {
        for (const auto& node : folder->children())
            if (node->name == name) return node;
        return FileNodePtr();
    };
    const FileNodePtr aalborg = child(root, "Ålborg tur");
    const FileNodePtr archive =
        child(child(child(child(root, "Dokumenter"), "Opskrifter"), "Gamle"), "Arkiv");
    const FileNodePtr mixed = child(child(root, "Store og små"), "Blandet");
    ASSERT_TRUE(aalborg && archive && mixed);

    Breadcrumb* crumbs = browser->breadcrumb();
    for (const FileNodePtr& folder : {root, aalborg, mixed, archive}) {
        SCOPED_TRACE(folder->name);
        browser->setFolder(folder);
        drainEvents();
        ASSERT_EQ(window.view->size(), QSize(1220, 700));
        ASSERT_FALSE(crumbs->buttons().empty());
        EXPECT_LE(crumbs->geometry().right(), browser->statusPicker()->geometry().left());
        EXPECT_TRUE(crumbs->buttons().back()->isVisible());
        QStringList drawn;
        for (QWidget* item : crumbs->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!item->isVisible()) continue;
            EXPECT_TRUE(crumbs->rect().contains(item->geometry()))
                << item->geometry().left() << ".." << item->geometry().right() << " of " << crumbs->width();
        }
        for (CrumbButton* button : crumbs->buttons()) {
            if (!button->isVisible()) continue;
            const QString shown = button->shownText();
            drawn << shown;
            EXPECT_TRUE(shown == button->fullText() || shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_EQ(button->toolTip(), button->fullText());
            EXPECT_LE(button->fontMetrics().horizontalAdvance(shown), button->width());
        }
        EXPECT_FALSE(drawn.isEmpty());
    }

    // A selection of 2,641 files, 11 of them deleted: its line in the pane
    // wraps in the pane rather than run past its edge.
    auto folder = FileNode::make("Århus marked", true);
    root->add(folder);
    std::unordered_set<int64_t> ids;
    for (int i = 0; i < 2641; ++i) {
        auto file = FileNode::make("IMG_" + std::to_string(1000 + i) + ".JPG", false, 27187,
                                   i < 11 ? EntryStatus::deleted : EntryStatus::existing);
        folder->add(file);
        ids.insert(file->id);
    }
    folder->sortChildren();
    browser->setFolder(folder);
    browser->setSelection(ids);
    PreviewPane* pane = browser->previewPane();
    ASSERT_TRUE(spinUntil([&] { return !pane->severalBytes()->text().isEmpty(); }));
    drainEvents();
    EXPECT_EQ(pane->severalBytes()->text(), "2.641 filer · 71.8 MB · 11 slettede/fundne");
    EXPECT_TRUE(showsWholeText(pane->severalCount(), pane));
    EXPECT_TRUE(showsWholeText(pane->severalBytes(), pane));
    // The breadcrumb of a folder whose name begins like its parent's.
    EXPECT_TRUE(crumbs->buttons().back()->isVisible());
    const QString last = crumbs->buttons().back()->shownText();
    EXPECT_TRUE(last == "Århus marked" || last.contains(QChar(0x2026))) << last.toStdString();
}

// At the window's least size, as at its first, the pane of one selected file
// or folder keeps its action row inside the pane: every button lies within it,
// its text whole or cut with "…" and whole in the tooltip; the pane's texts
// are whole.
TEST(ContentView, PaneActionsStayInsideThePaneAtTheLeastWindowSize) {
    Window window;
    auto session = window.openImage("fat32", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    const FileNodePtr root = session->volumes()[0]->root;
    std::vector<FileNodePtr> shown;
    for (const auto& node : root->children())
        if (node->name == "Æbleskiver opskrift.txt" || node->name == "Store og små" ||
            node->name.starts_with("Dette er et meget langt filnavn"))
            shown.push_back(node);
    ASSERT_EQ(shown.size(), 3u);
    PreviewPane* pane = browser->previewPane();
    for (const QSize size : {QSize(1440, 900), QSize(1220, 700)})
    for (const FileNodePtr& node : shown) {
        SCOPED_TRACE(node->name + " at " + std::to_string(size.width()));
        window.view->resize(size);
        browser->setSelection({node->id});
        SingleFilePreview* view = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            view = pane->single();
            return view && view->node() == node && !view->loading() &&
                   (node->isDirectory || view->quickLookURL().has_value());
        }));
        drainEvents();
        ASSERT_EQ(window.view->size(), size);
        // Every action the node has: recover, the sectors of a file, the copy's "Åbn".
        std::vector<ActionButton*> buttons{view->recoverButton()};
        if (!node->isDirectory) buttons.insert(buttons.end(), {view->sectorsButton(), view->openButton()});
        // The content scrolls up and down, never sideways: what is in it lies
        // between the pane's edges.
        auto across = [&](QWidget* widget) {
            const int left = widget->mapTo(pane, QPoint(0, 0)).x();
            return ::testing::AssertionResult(left >= 0 && left + widget->width() <= view->viewport()->width())
                   << left << ".." << left + widget->width() - 1 << " of " << view->viewport()->width();
        };
        for (ActionButton* button : buttons) {
            ASSERT_NE(button, nullptr);
            SCOPED_TRACE(button->text().toStdString());
            EXPECT_TRUE(button->isVisible());
            EXPECT_TRUE(across(button));
            const QString drawn = button->shownText();
            EXPECT_LE(button->fontMetrics().horizontalAdvance(drawn), button->width());
            if (drawn != button->text()) {
                EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
                EXPECT_TRUE(button->toolTip().contains(button->text()));
            }
        }
        for (QLabel* label : view->widget()->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(view) || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_TRUE(across(label));
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, label->width(), 100000), label->wordWrap() ? Qt::TextWordWrap : 0, label->text());
            EXPECT_LE(needed.width(), label->width());
            EXPECT_LE(needed.height(), label->height());
        }
    }
}

// Two sessions of images of one name from different folders, and two copies
// to images of one name, are told apart by their rows' tooltips, which give
// the whole path.
TEST(ContentView, SidebarRowsOfOneFileNameTellTheirFoldersApart) {
    Window window;
    TempDir dir;
    std::vector<std::string> images;
    for (const char* folder : {"Hentet", "Skrivebord"}) {
        std::filesystem::create_directories(dir.file(folder));
        images.push_back(dir.file(std::string(folder) + "/billeder.img"));
        std::filesystem::copy_file(fixtureImage("fat12"), images.back());
    }
    for (const auto& image : images) {
        const size_t before = window.model->sessions().size();
        window.model->openImage(image);
        ASSERT_TRUE(spinUntil([&] { return window.model->sessions().size() > before; }));
    }
    auto sessions = window.model->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto* row = window.row<SessionRow>(sidebar::Session{sessions[i]->id});
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->title(), "billeder.img");
        EXPECT_EQ(row->toolTip().toStdString(), images[i]);
        // No line of the row hides it with a tooltip of its own.
        for (auto* label : row->findChildren<QLabel*>()) EXPECT_TRUE(label->toolTip().isEmpty()) << label->text().toStdString();
    }

    // Two copies named kopi.img, one into a folder that is not there.
    std::filesystem::create_directories(dir.file("Kopier"));
    const std::vector<std::string> copies = {dir.file("Kopier/kopi.img"), dir.file("mangler/kopi.img")};
    for (const auto& copy : copies) window.model->startImaging(sessions[0], copy, {1, 65536, 1 << 20});
    auto jobs = window.model->imagingJobs();
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_TRUE(spinUntil([&] { return jobs[0]->finished() && jobs[1]->finished(); }));
    drainEvents();
    for (size_t i = 0; i < 2; ++i) {
        auto* row = window.row<JobRow>(sidebar::Imaging{jobs[i]->id});
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name(), "kopi.img");
        EXPECT_TRUE(row->toolTip().startsWith(QString::fromStdString(copies[i]))) << row->toolTip().toStdString();
        for (auto* label : row->findChildren<QLabel*>()) EXPECT_TRUE(label->toolTip().isEmpty()) << label->text().toStdString();
    }
}

// In a dark window the selected volume's icon in the folder outline is drawn
// in the highlighted text's colour, not in its file system's colour on the
// selection's blue.
TEST(ContentView, SelectedVolumeIconStandsOutOnTheSelection) {
    Style::setUpApplicationLook();  // the icon theme
    // Symbols drawn by earlier tests of this process, before the theme was
    // set, are blank: they are drawn again.
    QPixmapCache::clear();
    const QPalette before = QApplication::palette();
    QApplication::setPalette(Style::darkPalette());
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{before};
    Window window;
    auto session = window.openImage("fat32", SessionTab::files);
    BrowserView* browser = window.shownBrowser();
    ASSERT_TRUE(browser);
    ASSERT_TRUE(Style::isDark());
    FolderTree* tree = browser->folderTree();
    const QModelIndex volume = tree->folderModel()->indexOf(session->volumes()[0]->root);
    ASSERT_TRUE(tree->selectionModel()->isSelected(volume));
    const QImage shown = tree->viewport()->grab().toImage();
    const QRect row = tree->visualRect(volume);
    const QColor highlight = tree->palette().color(QPalette::Highlight);
    auto luminance = [](QColor c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The icon's pixels that stand apart from the highlight: a contrast of 3
    // to 1, as asked of a graphic that carries meaning.
    int standing = 0;
    const double ground = luminance(highlight);
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x < row.left() + 24 && x < shown.width(); ++x) {
            const double l = luminance(shown.pixelColor(x, y));
            if ((std::max(l, ground) + 0.05) / (std::min(l, ground) + 0.05) >= 3) ++standing;
        }
    EXPECT_GE(standing, 20) << "of the icon's place at " << row.left() << "," << row.top();
}
