// The launch options, the files the desktop hands over, the menu commands,
// the window picture and the real program started offscreen and under Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <QDir>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "AppTestSupport.h"
#include "RecordedDisks.h"
#include "SovantaApp/BrowserView/BrowserView.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/ContentView.h"
#include "SovantaApp/DiskDetailView.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/Preview.h"
#include "SovantaApp/Sheets/ImagingSetupSheet.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaApp/SovantaApp.h"
#include "TestSupport.h"

#if defined(SOVANTA_HAVE_XCB)
#include <xcb/xcb.h>
#endif

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

AppModelPtr modelWithoutDisks() {
    AppModel::Services services;
    services.loadDisks = [] { return std::vector<DiskInfo>{}; };
    auto model = AppModel::make(std::move(services));
    spinUntil([&] { return !model->loadingDisks(); });
    return model;
}

void closeAll(AppModel& model) {
    for (auto& session : std::vector<SessionPtr>(model.sessions())) model.close(session);
}

QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    QProcessEnvironment result;
    for (auto& [name, value] : values) result.insert(name, value);
    return result;
}

// Whether the picture holds more than a few colours: a drawn window, not a blank.
bool looksDrawn(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
    return colours.size() > 8;
}

}  // namespace

TEST(LaunchOptions, OpenTabAndHandedOverFiles) {
    struct Case {
        QStringList arguments;
        std::optional<std::string> open;
        std::optional<SessionTab> tab;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {{"sovanta", "--open", "/p/disk.img", "--tab", "files"}, "/p/disk.img", SessionTab::files, {}},
        {{"sovanta", "--tab", "sectors", "--open", "disk.img"}, "disk.img", SessionTab::sectors, {}},
        // Only the case names count, and only with a value.
        {{"sovanta", "--open", "disk.img", "--tab", "Filer"}, "disk.img", std::nullopt, {}},
        {{"sovanta", "--open", "disk.img", "--tab"}, "disk.img", std::nullopt, {}},
        // A tab alone opens nothing; an --open without a value neither.
        {{"sovanta", "--tab", "files"}, std::nullopt, std::nullopt, {}},
        {{"sovanta", "--open"}, std::nullopt, std::nullopt, {}},
        // The first occurrence of each counts.
        {{"sovanta", "--open", "a.img", "--open", "b.img", "--tab", "overview", "--tab", "files"},
         "a.img",
         SessionTab::overview,
         {}},
        // Files from a desktop entry's %F, in order; unknown options are passed over.
        {{"sovanta", "/m/a.img", "-x", "/m/b.dmg"}, std::nullopt, std::nullopt, {"/m/a.img", "/m/b.dmg"}},
        {{"sovanta", "--open", "a.img", "c.img"}, "a.img", std::nullopt, {"c.img"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        LaunchOptions options = parseLaunchOptions(c.arguments);
        EXPECT_EQ(options.open, c.open);
        EXPECT_EQ(options.tab, c.tab);
        EXPECT_EQ(options.files, c.files);
    }
}

TEST(LaunchOptions, SnapshotEnvironment) {
    EXPECT_FALSE(snapshotRequest(environment({})));
    struct Case {
        QProcessEnvironment environment;
        double delay;
        bool keep;
    };
    const Case cases[] = {
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}}), 5, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_DELAY", "0.5"}}), 0.5, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_DELAY", "abc"}}), 5, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_DELAY", ""}}), 5, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_DELAY", "inf"}}), 5, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_DELAY", "-2"}}), 0, false},
        {environment({{"SOVANTA_SNAPSHOT", "/tmp/a.png"}, {"SOVANTA_SNAPSHOT_KEEP", ""}}), 5, true},
    };
    for (const Case& c : cases) {
        auto request = snapshotRequest(c.environment);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->path, "/tmp/a.png");
        EXPECT_DOUBLE_EQ(request->delay, c.delay);
        EXPECT_EQ(request->keep, c.keep);
    }
}

TEST(AppDelegate, OpensTheLaunchOptionsAndHandedOverFilesThenPhotographs) {
    auto model = modelWithoutDisks();
    MainWindow window(*model);
    window.show();
    AppDelegate delegate(*model);
    TempDir dir;
    std::string picture = dir.file("window.png");
    {
        std::ofstream old(picture);
        old << "an older file";
    }
    delegate.applicationDidFinishLaunching(
        {"sovanta", "--open", QString::fromStdString(fixtureImage("fat16")), "--tab", "files"},
        environment({{"SOVANTA_SNAPSHOT", picture.c_str()},
                     {"SOVANTA_SNAPSHOT_DELAY", "0.3"},
                     {"SOVANTA_SNAPSHOT_KEEP", ""}}));
    ASSERT_TRUE(spinUntil([&] { return model->sessions().size() == 1; }));
    EXPECT_EQ(model->sessions()[0]->tab(), SessionTab::files);
    EXPECT_EQ(window.pageTitle(), "fat16.img");

    // The picture replaces the file that was there; the window stays.
    ASSERT_TRUE(spinUntil([&] { return QImage(QString::fromStdString(picture)).width() > 0; }));
    QImage image(QString::fromStdString(picture));
    EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio());
    EXPECT_TRUE(looksDrawn(image));
    EXPECT_TRUE(window.isVisible());

    // Two files in one request open two sessions, in order; the desktop's
    // open event opens a third.
    delegate.open({fixtureImage("fat12"), fixtureImage("fat32")});
    ASSERT_TRUE(spinUntil([&] { return model->sessions().size() == 3; }));
    EXPECT_EQ(model->sessions()[1]->title, "fat12.img");
    EXPECT_EQ(model->sessions()[2]->title, "fat32.img");
    EXPECT_EQ(model->sessions()[1]->tab(), SessionTab::overview);
    QFileOpenEvent event(QString::fromStdString(fixtureImage("exfat")));
    QCoreApplication::sendEvent(qApp, &event);
    ASSERT_TRUE(spinUntil([&] { return model->sessions().size() == 4; }));
    EXPECT_EQ(model->sessions()[3]->title, "exfat.img");
    closeAll(*model);
}

// At launch, the preview copies that a program killed earlier left go.
TEST(AppDelegate, LaunchRemovesPreviewCopiesOfEndedPrograms) {
    auto model = modelWithoutDisks();
    TempDir dir;
    auto left = dir.path() / "SovantaPreview" / "999999995";
    fs::create_directories(left / "7");
    ::chmod((dir.path() / "SovantaPreview").c_str(), 0700);
    std::ofstream(left / "7" / "film.mp4") << "x";
    Preview::setCopies(std::make_shared<Preview::CopyFolder>(std::vector<fs::path>{dir.path()}, "1"));
    AppDelegate delegate(*model);
    delegate.applicationDidFinishLaunching({"sovanta"}, environment({}));
    EXPECT_TRUE(spinUntil([&] { return !fs::exists(left); }));
    Background::previewQueue().waitForDone();
    Preview::setCopies(nullptr);
}

// One image file named twice at launch, however the path reaches it, opens
// one session; so do two openings of it asked for while the first still runs.
TEST(AppDelegate, OneImageNamedTwiceOpensOneSession) {
    TempDir dir;
    fs::copy_file(fixtureImage("fat12"), dir.path() / "a.img");
    fs::create_symlink(dir.path() / "a.img", dir.path() / "link.img");
    const QString saved = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir.path().string()));
    const QStringList launches[] = {
        {"sovanta", "a.img", "a.img"},
        {"sovanta", "--open", "a.img", "./a.img"},
        {"sovanta", "--open", "./a.img", "--tab", "files", "link.img", "../" + QString::fromStdString(dir.path().filename().string()) + "/a.img"},
    };
    for (const QStringList& arguments : launches) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        auto model = modelWithoutDisks();
        AppDelegate delegate(*model);
        delegate.applicationDidFinishLaunching(arguments, QProcessEnvironment());
        ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty() && !model->opening(); }));
        drainEvents();
        EXPECT_FALSE(model->opening());
        EXPECT_EQ(model->sessions().size(), 1u);
        closeAll(*model);
    }
    {
        auto model = modelWithoutDisks();
        model->openImage(dir.file("a.img"));
        model->openImage(dir.file("link.img"));
        model->openImage((dir.path() / "." / "a.img").string());
        ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty() && !model->opening(); }));
        drainEvents();
        EXPECT_EQ(model->sessions().size(), 1u);
        closeAll(*model);
    }
    QDir::setCurrent(saved);
}

TEST(AppDelegate, MenuCommandsAndTerminationCleanUp) {
    auto model = modelWithoutDisks();
    MainWindow window(*model);
    window.show();
    EXPECT_EQ(window.windowTitle(), "Sovanta");
    EXPECT_EQ(window.minimumSize(), QSize(1220, 700));
    EXPECT_EQ(window.size(), QSize(1440, 900));
    EXPECT_EQ(window.openImageAction()->text(), "Åbn diskbillede …");
    EXPECT_EQ(window.openImageAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(window.refreshListAction()->text(), "Opdater diskliste");
    EXPECT_EQ(window.refreshListAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    EXPECT_EQ(window.refreshAction()->text(), "Opdater");
    EXPECT_EQ(window.refreshAction()->toolTip(), "Opdater listen over diske");
    EXPECT_EQ(window.pageTitle(), "Kom i gang");

    window.refreshListAction()->trigger();
    EXPECT_TRUE(model->loadingDisks());
    spinUntil([&] { return !model->loadingDisks(); });

    int asked = 0;
    auto saved = Panels::openFile;
    Panels::openFile = [&](const Panels::OpenFile&) {
        ++asked;
        return std::optional<std::string>();
    };
    window.openImageAction()->trigger();
    EXPECT_EQ(asked, 1);
    Panels::openFile = saved;

    // The temporary preview folder goes at termination.
    std::error_code ec;
    fs::create_directories(Preview::folder() / "42", ec);
    std::ofstream(Preview::folder() / "42" / "copy.jpg") << "x";
    AppDelegate delegate(*model);
    delegate.applicationWillTerminate();
    EXPECT_FALSE(fs::exists(Preview::folder() / "42" / "copy.jpg"));
}

// The real program, started as a user would, writes its window and quits.
TEST(Program, PhotographsItsWindowOffscreenAndUnderXvfb) {
    TempDir dir;
    struct Run {
        const char* name;
        QString program;
        QStringList arguments;
        QString platform;
    };
    const QStringList options = {"--open", QString::fromStdString(fixtureImage("fat16")), "--tab", "files"};
    std::vector<Run> runs = {{"offscreen", SOVANTA_APP_PROGRAM, options, "offscreen"}};
    QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (!xvfb.isEmpty())
        runs.push_back({"xvfb", xvfb, QStringList{"-a", "-s", "-screen 0 1600x1000x24", SOVANTA_APP_PROGRAM} + options,
                        "xcb"});
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        QString picture = QString::fromStdString(dir.file(std::string(run.name) + ".png"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", run.platform);
        env.insert("SOVANTA_SNAPSHOT", picture);
        env.insert("SOVANTA_SNAPSHOT_DELAY", "1.5");
        // In the sanitizer build: what the desktop's libraries leak is not ours.
        env.insert("LSAN_OPTIONS", "suppressions=" SOVANTA_APP_LEAK_SUPPRESSIONS);
        process.setProcessEnvironment(env);
        process.start(run.program, run.arguments);
        ASSERT_TRUE(process.waitForFinished(60000)) << process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QImage image(picture);
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 1220);
        EXPECT_GE(image.height(), 700);
        EXPECT_TRUE(looksDrawn(image));
    }
    if (xvfb.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
}

// The real program on an X server, its window blocked by the error alert (a
// sheet over it): the window manager's request to close the window ends the
// program with 0, as it does without a sheet. Qt turns such a request away
// from a window that a sheet blocks.
TEST(Program, TheWindowManagersCloseOfTheWindowUnderASheetQuits) {
#if !defined(SOVANTA_HAVE_XCB)
    GTEST_SKIP() << "built without X11's xcb";
#else
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted());
    struct EndServer {
        QProcess& server;
        ~EndServer() {
            server.terminate();
            server.waitForFinished(10000);
        }
    } endServer{server};
    // The server writes its display's number once it takes clients.
    QByteArray number;
    ASSERT_TRUE(spinUntil(
        [&] {
            server.waitForReadyRead(50);
            number += server.readAllStandardOutput();
            return number.contains('\n');
        },
        std::chrono::seconds(60)));
    const std::string display = ":" + number.trimmed().toStdString();

    TempDir dir;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("LSAN_OPTIONS", "suppressions=" SOVANTA_APP_LEAK_SUPPRESSIONS);
    program.setProcessEnvironment(env);
    // A file that is not there: the window shows the error alert over itself.
    program.start(SOVANTA_APP_PROGRAM, {"--open", QString::fromStdString(dir.file("mangler.img"))});
    struct EndProgram {
        QProcess& program;
        ~EndProgram() {
            if (program.state() == QProcess::NotRunning) return;
            program.kill();
            program.waitForFinished(10000);
        }
    } endProgram{program};

    xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    struct Disconnect {
        xcb_connection_t* x;
        ~Disconnect() { xcb_disconnect(x); }
    } disconnect{x};
    auto atom = [x](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    // The shown top-level window whose title begins so (no window manager reparents it).
    auto shown = [&](const std::string& title) -> xcb_window_t {
        xcb_window_t found = XCB_NONE;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
        if (!tree) return found;
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) continue;
            xcb_get_property_reply_t* name = xcb_get_property_reply(
                x, xcb_get_property(x, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            if (name) {
                std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                 static_cast<size_t>(xcb_get_property_value_length(name)));
                if (text.starts_with(title)) found = children[i];
            }
            std::free(name);
        }
        std::free(tree);
        return found;
    };
    xcb_window_t window = XCB_NONE;
    ASSERT_TRUE(spinUntil(
        [&] {
            window = shown("Sovanta");
            return window != XCB_NONE && shown("Der opstod et problem") != XCB_NONE;
        },
        std::chrono::seconds(60)))
        << program.readAllStandardError().toStdString();

    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = atom("WM_PROTOCOLS");
    request.data.data32[0] = atom("WM_DELETE_WINDOW");
    request.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&request));
    xcb_flush(x);
    ASSERT_TRUE(program.waitForFinished(60000)) << "the program went on after the close";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
#endif
}

// MARK: Ending on a signal

namespace {

int shell(const std::string& command, std::string* out = nullptr) {
    auto r = Shell::run("/bin/sh", {"-c", command});
    if (out) *out = std::string(r.stdoutBytes.begin(), r.stdoutBytes.end());
    return r.status;
}

// The names in a folder and below it, relative to it.
std::set<std::string> namesBelow(const fs::path& folder) {
    std::set<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// Opens the image of one large file in the window and starts the recovery
// of its volume from the browser's sheet, into the folder the replaced panel
// gives; the sheet, or null with the step that did not come as a failure.
RecoverSheet* startRecoveryFromTheSheet(MainWindow& window, AppModel& model) {
    model.openImage(fixtureImage("bigfile_fat16"), SessionTab::files);
    BrowserView* browser = nullptr;
    if (!spinUntil([&] {
            browser = window.findChild<BrowserView*>();
            return browser && browser->isVisible() && !browser->rows().empty();
        })) {
        ADD_FAILURE() << "the browser never showed the volume";
        return nullptr;
    }
    browser->recoverButton()->click();
    auto sheets = browser->findChildren<RecoverSheet*>();
    if (sheets.size() != 1) {
        ADD_FAILURE() << sheets.size() << " recovery sheets";
        return nullptr;
    }
    RecoverSheet* sheet = sheets.front();
    sheet->chooseButton()->click();
    if (!sheet->recoverButton()->isEnabled()) {
        ADD_FAILURE() << "the sheet does not recover into the chosen folder";
        return nullptr;
    }
    sheet->recoverButton()->click();
    return sheet;
}

}  // namespace

// SIGTERM while a recovery in the window is held inside its big file: the
// recovery is stopped, the file keeps only a name that says it was cut
// short, the report holds its row, the sheet shows the stop, the image's
// source is closed, and only then does the program end, with 128 + 15.
TEST(AppDelegate, SigtermStopsTheRecoveryInOrderAndClosesTheSourcesBeforeQuitting) {
    AppModel::Services services;
    services.loadDisks = [] { return std::vector<DiskInfo>{}; };
    auto model = AppModel::make(std::move(services));
    MainWindow window(*model);
    window.show();
    AppDelegate delegate(*model);
    std::optional<int> quitWith;
    delegate.handleTerminationSignals([&](int status) { quitWith = status; });

    // The recovery waits after its first piece until the test lets it go on.
    RecoveryHold hold;
    TempDir out;
    Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder,
                                                 [&](const Panels::ChooseFolder&) { return out.path().string(); });
    RecoverSheet* sheet = startRecoveryFromTheSheet(window, *model);
    ASSERT_TRUE(sheet);
    SessionPtr session = model->sessions().front();
    ASSERT_TRUE(spinUntil([&] { return hold.held(); }));

    ::raise(SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return sheet->job()->reporter->isCancelled(); }));
    // Held inside the file: the program waits for it.
    drainEvents();
    EXPECT_FALSE(quitWith);
    EXPECT_FALSE(session->source->isClosed());
    EXPECT_TRUE(sheet->job()->running());

    hold.release();
    ASSERT_TRUE(spinUntil([&] { return quitWith.has_value(); }));
    EXPECT_EQ(*quitWith, 128 + SIGTERM);
    EXPECT_TRUE(session->source->isClosed());
    EXPECT_EQ(sheet->page(), 2);
    EXPECT_EQ(sheet->outcomeCallout()->titleLabel()->text(), "Gendannelsen blev stoppet");
    const RecoveryResult& result = *sheet->job()->result();
    ASSERT_TRUE(result.folder);
    const auto names = namesBelow(*result.folder);
    EXPECT_TRUE(names.count("stor (afbrudt).bin")) << names.size();
    EXPECT_FALSE(names.count("stor.bin"));
    for (auto& name : names) EXPECT_FALSE(name.ends_with(".ufærdig")) << name;
    const std::string report = readText(*result.folder / RecoveryEngine::reportName);
    EXPECT_TRUE(report.starts_with(std::string(RecoveryEngine::reportHeader) + "\n")) << report;
    EXPECT_NE(report.find("\nstor (afbrudt).bin;4194304;Afbrudt;"), std::string::npos) << report;
    // The signal's handler was the system's again after the first signal.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

namespace {

// Runs the application's event loop as the program does, with the window's
// model at work, until something ends it; the status it ended with, or none
// when it ran past the bound (the program would have hung).
std::optional<int> runEventLoop(const std::function<void()>& first) {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    bound.start(std::chrono::seconds(60));
    QTimer::singleShot(0, qApp, first);
    const int status = QCoreApplication::exec();
    if (status == -99) return std::nullopt;
    return status;
}

QAction* menuAction(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == text) return action;
    return nullptr;
}

}  // namespace

// "Afslut", and the window closed, while a copy runs (held paused, so that it
// stays running): the copy is stopped and its map saved, the image's source
// closed, and only then does the event loop end, with 0: nothing goes on
// working once the window has gone.
TEST(AppDelegate, QuittingStopsTheRunningCopyBeforeTheEventLoopEnds) {
    for (const char* how : {"Afslut", "close"}) {
        SCOPED_TRACE(how);
        auto model = modelWithoutDisks();
        MainWindow window(*model);
        window.show();
        AppDelegate delegate(*model);
        model->openImage(fixtureImage("fat16"));
        ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty() && !model->opening(); }));
        SessionPtr session = model->sessions().front();
        TempDir dir;
        const std::string image = dir.file("kopi.img");
        ImagingJobPtr job;
        {
            BackgroundHold hold;
            model->startImaging(session, image, ImagingOptions{1, 65536, 1 << 20});
            ASSERT_EQ(model->imagingJobs().size(), 1u);
            job = model->imagingJobs().front();
            job->togglePause();
        }
        // Paused before its first read, it reports while it waits.
        ASSERT_TRUE(spinUntil([&] { return !job->samples().empty(); }));
        ASSERT_TRUE(job->running());

        QAction* quit = menuAction(window, "Afslut");
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        auto status = runEventLoop([&] {
            if (std::string(how) == "Afslut")
                quit->trigger();
            else
                window.close();
        });
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(job->running());
        EXPECT_EQ(job->stats().phase, "Stoppet");
        EXPECT_GT(job->stats().pending, 0u);
        EXPECT_TRUE(fs::exists(image + ".map"));
        EXPECT_TRUE(session->source->isClosed());

        // Before the mend the copy went on: it is let go here, not left running.
        if (job->running()) {
            job->stop();
            spinUntil([&] { return !job->running(); });
        }
    }
}

namespace {

// Ctrl+Q pressed as the user presses it while a sheet or dialog is open:
// once the window find() gives is up, the keyboard focus is put where the
// user's click puts it (in that window, or in the main window behind it),
// and the key goes to the window that has the focus, the way the window
// system hands it over.
class CtrlQWhenUp {
public:
    enum class Focus { sheet, windowBehind };

    CtrlQWhenUp(MainWindow& window, std::function<QWidget*()> find, Focus focus) {
        QObject::connect(&poll_, &QTimer::timeout, [this, &window, find = std::move(find), focus] {
            QWidget* sheet = find();
            if (!sheet || !sheet->isVisible() || !sheet->windowHandle()) return;
            QWindow* place = focus == Focus::sheet ? sheet->windowHandle() : window.windowHandle();
            if (QGuiApplication::focusWindow() != place) {
                place->requestActivate();
                return;
            }
            poll_.stop();
            pressed_ = true;
            QTest::keyClick(place, Qt::Key_Q, Qt::ControlModifier);
        });
        poll_.start(10);
    }
    bool pressed() const { return pressed_; }

private:
    QTimer poll_;
    bool pressed_ = false;
};

}  // namespace

// Ctrl+Q pressed while the recovery sheet is open, with the keyboard focus in
// the sheet or in the window behind it, and the window closed: with the
// sheet's recovery running (held inside its file) the run ends as a stop,
// its report written and no unfinished file left under a temporary name, the
// sources are closed, and then the event loop ends with 0; with the sheet
// showing its result the program ends as well.
TEST(AppDelegate, QuittingWorksWithTheRecoverySheetOpen) {
    // A failed assertion ends one case, not the others.
    auto quitting = [](const std::string& how) {
        SCOPED_TRACE(how);
        const bool running = how.ends_with("running");
        auto model = modelWithoutDisks();
        MainWindow window(*model);
        window.show();
        AppDelegate delegate(*model);
        RecoveryHold hold;
        if (!running) hold.release();
        TempDir out;
        Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder,
                                                     [&](const Panels::ChooseFolder&) { return out.path().string(); });
        QPointer<RecoverSheet> sheet = startRecoveryFromTheSheet(window, *model);
        ASSERT_TRUE(sheet);
        SessionPtr session = model->sessions().front();
        if (running) {
            ASSERT_TRUE(spinUntil([&] { return hold.held(); }));
        } else {
            ASSERT_TRUE(spinUntil([&] { return sheet->page() == 2; }));
            ASSERT_EQ(sheet->outcomeCallout()->titleLabel()->text(), "Færdig");
        }
        ASSERT_TRUE(sheet->isVisible());

        // The held run goes on once it has been told to stop.
        QTimer letGo;
        QObject::connect(&letGo, &QTimer::timeout, [&] {
            if (sheet->job()->reporter->isCancelled()) hold.release();
        });
        letGo.start(5);
        std::optional<CtrlQWhenUp> ctrlQ;
        if (how.starts_with("Ctrl+Q")) {
            const bool behind = how.find("window behind") != std::string::npos;
            ctrlQ.emplace(window, [&]() -> QWidget* { return sheet; },
                          behind ? CtrlQWhenUp::Focus::windowBehind : CtrlQWhenUp::Focus::sheet);
        }
        auto status = runEventLoop([&] {
            if (!ctrlQ) window.close();
        });
        EXPECT_TRUE(!ctrlQ || ctrlQ->pressed());
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(window.isVisible());
        ASSERT_TRUE(sheet);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_FALSE(sheet->job()->running());
        EXPECT_TRUE(session->source->isClosed());
        ASSERT_TRUE(sheet->job()->result());
        const RecoveryResult& result = *sheet->job()->result();
        EXPECT_EQ(sheet->outcomeCallout()->titleLabel()->text(), running ? "Gendannelsen blev stoppet" : "Færdig");
        ASSERT_TRUE(result.folder);
        const auto names = namesBelow(*result.folder);
        EXPECT_EQ(names.count("stor.bin"), running ? 0u : 1u);
        for (auto& name : names) EXPECT_FALSE(name.ends_with(".ufærdig")) << name;
        const std::string report = readText(*result.folder / RecoveryEngine::reportName);
        EXPECT_TRUE(report.starts_with(std::string(RecoveryEngine::reportHeader) + "\n")) << report;

        // Before the mend the run went on: it is let go here, not left running.
        hold.release();
        spinUntil([&] { return !sheet->job()->running(); });
        drainEvents();
    };
    for (const char* how : {"Ctrl+Q in the sheet while running", "Ctrl+Q in the window behind while running",
                            "close while running", "Ctrl+Q in the sheet on the result",
                            "Ctrl+Q in the window behind on the result"})
        quitting(how);
}

// Ctrl+Q quits from the window's other sheets and dialogs too, the keyboard
// focus in them or in the window behind: the error alert, the imaging sheet
// of a disk, and the folder panel the recovery sheet opens.
TEST(AppDelegate, CtrlQQuitsFromEverySheetWhereverTheFocusIs) {
    struct Case {
        const char* name;
        // Brings the window to where the sheet opens, then opens it.
        std::function<void(MainWindow&, AppModel&)> prepare, open;
        std::function<QWidget*(MainWindow&)> find;
    };
    const Case cases[] = {
        {"error alert", [](MainWindow&, AppModel&) {},
         [](MainWindow&, AppModel& model) { model.setErrorMessage("Kunne ikke åbne filen."); },
         [](MainWindow& window) -> QWidget* { return window.content()->alert(); }},
        {"imaging sheet",
         [](MainWindow& window, AppModel& model) {
             model.setSelection(sidebar::Disk{"disk4"});
             EXPECT_TRUE(spinUntil([&] { return window.findChild<DiskDetailView*>() != nullptr; }));
         },
         [](MainWindow& window, AppModel&) {
             if (auto* page = window.findChild<DiskDetailView*>())
                 QTest::mouseClick(page->imagingTile(), Qt::LeftButton);
         },
         [](MainWindow& window) -> QWidget* { return window.findChild<ImagingSetupSheet*>(); }},
        {"folder panel",
         [](MainWindow& window, AppModel& model) {
             model.openImage(fixtureImage("bigfile_fat16"), SessionTab::files);
             EXPECT_TRUE(spinUntil([&] {
                 auto* browser = window.findChild<BrowserView*>();
                 return browser && browser->isVisible() && !browser->rows().empty();
             }));
         },
         [](MainWindow& window, AppModel&) {
             auto* browser = window.findChild<BrowserView*>();
             if (!browser) return;
             browser->recoverButton()->click();
             // The real panel, in whose own loop the key is pressed.
             if (auto* sheet = browser->findChild<RecoverSheet*>()) sheet->chooseButton()->click();
         },
         [](MainWindow&) -> QWidget* { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }},
    };
    Replaced<Panels::ChooseFolderFunction> panel(Panels::chooseFolder, Panels::systemChooseFolder);
    for (const Case& c : cases)
        for (auto focus : {CtrlQWhenUp::Focus::sheet, CtrlQWhenUp::Focus::windowBehind}) {
            SCOPED_TRACE(std::string(c.name) + (focus == CtrlQWhenUp::Focus::sheet ? " focused" : ", window behind focused"));
            AppModel::Services services;
            services.loadDisks = [] { return recordedDisks(); };
            auto model = AppModel::make(std::move(services));
            ASSERT_TRUE(spinUntil([&] { return !model->loadingDisks(); }));
            MainWindow window(*model);
            window.show();
            AppDelegate delegate(*model);
            c.prepare(window, *model);
            CtrlQWhenUp ctrlQ(window, [&] { return c.find(window); }, focus);
            auto status = runEventLoop([&] { c.open(window, *model); });
            EXPECT_TRUE(ctrlQ.pressed());
            EXPECT_EQ(status, 0);
            EXPECT_FALSE(window.isVisible());
            drainEvents();
        }
}

// The real program quit right after its start while its disk listing still
// asks the disk tool, which here never answers: the program ends all the
// same, with 0, and leaves the listing behind.
TEST(Program, QuittingDoesNotWaitForTheDiskListing) {
    TempDir dir;
    // The program finds the disk tool beside itself: a copy of it beside a
    // tool that notes its process and then waits until the test ends it.
    const fs::path program = dir.path() / "sovanta", tool = dir.path() / "diskutil", pidFile = dir.path() / "tool.pid";
    fs::copy_file(SOVANTA_APP_PROGRAM, program);
    std::ofstream(tool) << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec sleep 3600\n";
    fs::permissions(tool, fs::perms::owner_all);
    struct EndTool {
        fs::path pidFile;
        ~EndTool() {
            std::ifstream in(pidFile);
            pid_t pid = 0;
            if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
        }
    } endTool{pidFile};
    const QString picture = QString::fromStdString(dir.file("up.png"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The picture is taken once the event loop runs; then the program quits.
    env.insert("SOVANTA_SNAPSHOT", picture);
    env.insert("SOVANTA_SNAPSHOT_DELAY", "0");
    env.insert("LSAN_OPTIONS", "suppressions=" SOVANTA_APP_LEAK_SUPPRESSIONS);
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(program.string()), {});
    ASSERT_TRUE(process.waitForStarted());
    // The listing is under way, held in the tool, before the program quits.
    ASSERT_TRUE(spinUntil([&] { return fs::exists(pidFile) || process.state() == QProcess::NotRunning; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(process.waitForFinished(60000)) << "the program waits for the disk listing";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(fs::exists(picture.toStdString()));
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

// The loop device that process pid holds open, and the file behind it;
// empty when it holds none.
std::pair<std::string, std::string> heldLoop(qint64 pid) {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("/dev/loop")) continue;
        const std::string name = fs::path(target).filename().string();
        return {name, readText("/sys/block/" + name + "/loop/backing_file")};
    }
    return {};
}

// The real program sent SIGTERM with an image open (as root an Apple disk
// image, converted into a temporary file and attached on a loop device): it
// ends in order with 128 + 15, the loop device is released and the
// temporary file removed.
TEST(Program, EndsInOrderOnSigterm) {
    TempDir dir;
    const bool attach = isRoot();
    const fs::path image = dir.path() / (attach ? "kilde.dmg" : "kilde.img");
    fs::copy_file(attach ? fixtureSource("hfsplus_udif/hfsplus_udif.dmg") : fixtureImage("fat16"), image);
    std::pair<std::string, std::string> loop;
    auto backingNow = [&] {
        return loop.first.empty() ? std::string() : readText("/sys/block/" + loop.first + "/loop/backing_file");
    };
    struct Detach {
        std::function<void()> undo;
        ~Detach() { undo(); }
    } detach{[&] {
        if (loop.first.empty() || loop.second.empty() || backingNow() != loop.second) return;
        shell("losetup -d /dev/" + loop.first);
        std::error_code ec;
        fs::remove(loop.second.substr(0, loop.second.find('\n')), ec);
    }};
    const QString picture = QString::fromStdString(dir.file("up.png"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A picture once the event loop runs tells that the program is up.
    env.insert("SOVANTA_SNAPSHOT", picture);
    env.insert("SOVANTA_SNAPSHOT_DELAY", "0");
    env.insert("SOVANTA_SNAPSHOT_KEEP", "");
    env.insert("LSAN_OPTIONS", "suppressions=" SOVANTA_APP_LEAK_SUPPRESSIONS);
    process.setProcessEnvironment(env);
    process.start(SOVANTA_APP_PROGRAM, {"--open", QString::fromStdString(image.string())});
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(spinUntil([&] {
        if (attach && loop.first.empty()) loop = heldLoop(process.processId());
        return (fs::exists(picture.toStdString()) && (!attach || !loop.second.empty())) ||
               process.state() == QProcess::NotRunning;
    }, std::chrono::seconds(60)));
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 128 + SIGTERM) << process.readAllStandardError().toStdString();
    if (!attach) return;
    const std::string backing = loop.second.substr(0, loop.second.find('\n'));
    EXPECT_TRUE(backing.starts_with("/tmp/")) << backing;
    EXPECT_NE(backingNow(), loop.second) << "the loop device is still attached";
    EXPECT_FALSE(fs::exists(backing)) << backing;
}
