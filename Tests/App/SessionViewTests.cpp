// The session page over fixture images: the overview's layout, volumes and
// totals against the manifests, the notes and waiting texts, the volume rows,
// and the page frame's subtitle, menu and tabs.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "AppTestSupport.h"
#include "SessionFixtures.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/SessionView/DeepScanCard.h"
#include "SovantaApp/SessionView/OverviewView.h"
#include "SovantaApp/SessionView/SessionView.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;

namespace {

// Only the disk loader is set, and it returns an empty list, so the model these page tests build
// lists no devices.
AppModelPtr quietModel() {
    AppModel::Services services;
    services.loadDisks = [] { return std::vector<DiskInfo>{}; };
    return AppModel::make(std::move(services));
}

// Colours are compared as ARGB hex strings, so a difference in alpha alone also counts as a
// mismatch.
QString secondaryName() { return Style::secondaryText().name(QColor::HexArgb); }
QString colourOf(const QWidget* w) { return w->palette().color(QPalette::WindowText).name(QColor::HexArgb); }

// A manifest's partitions by their first byte.
std::map<uint64_t, ManifestPartition> partitionsByOffset(const std::string& fixtureName) {
    // Keying by offset lets the layout's entries be matched to the manifest whatever their order;
    // two partitions with the same offset would leave only the later one.
    std::map<uint64_t, ManifestPartition> out;
    for (auto& p : manifestPartitions(fixtureName)) out[p.offset] = p;
    return out;
}

}  // namespace

TEST(OverviewView, LayoutCardListsTheManifestsPartitions) {
    // The check runs over an MBR image with an extended partition and a GPT image, so both table
    // schemes reach the grid and the bar.
    for (std::string fixture : {"mbr_extended", "gpt_fat32_ntfs_exfat"}) {
        SCOPED_TRACE(fixture);
        auto session = scannedSession(fixture);
        OverviewView view(session);
        ASSERT_TRUE(session->layout());
        const auto& entries = session->layout()->entries;
        ASSERT_NE(view.schemeLabel(), nullptr);
        EXPECT_EQ(view.schemeLabel()->text().toStdString(), session->layout()->scheme);
        // A layout with entries shows its scheme and no empty text.
        EXPECT_EQ(view.layoutEmptyLabel(), nullptr);

        // The layout lists the partitions that hold a file system (an extended
        // partition's container is only the way to its logical partitions).
        auto partitions = partitionsByOffset(fixture);
        std::erase_if(partitions, [](const auto& p) { return p.second.fileSystem == "-"; });
        // After the containers are dropped, the manifest and the layout must agree on the count.
        ASSERT_EQ(entries.size(), partitions.size());
        const auto& cells = view.layoutCells();
        // Row 0 of the grid is the header, so entry i sits in row i + 1.
        ASSERT_EQ(cells.size(), entries.size() + 1);
        QStringList header;
        for (QLabel* cell : cells[0]) header << cell->text();
        EXPECT_EQ(header, QStringList({"#", "Type", "Filsystem", "Start", "Størrelse", "Navn"}));

        ASSERT_NE(view.partitionBar(), nullptr);
        // The bar's total is the whole source, so each segment is drawn in proportion to the disk,
        // not to the partitions' sum.
        EXPECT_EQ(view.partitionBar()->total(), session->source->size);
        const auto& segments = view.partitionBar()->segments();
        ASSERT_EQ(segments.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const PartitionEntry& entry = entries[i];
            SCOPED_TRACE(entry.index);
            ASSERT_TRUE(partitions.count(entry.offset));
            const ManifestPartition& p = partitions[entry.offset];
            const auto& row = cells[i + 1];
            EXPECT_EQ(row[0]->text(), QString::number(entry.index));
            EXPECT_EQ(row[1]->text().toStdString(), entry.typeName);
            ASSERT_TRUE(entry.detected);
            // The detected file system must match the manifest without regard to case, while the
            // grid cell must show the raw value exactly.
            EXPECT_EQ(QString::fromStdString(rawValue(*entry.detected)).toUpper(),
                      QString::fromStdString(p.fileSystem).toUpper());
            EXPECT_EQ(row[2]->text().toStdString(), rawValue(*entry.detected));
            // The start column shows the manifest's sector number, not a byte offset.
            EXPECT_EQ(row[3]->text(), "sektor " + QString::number(p.startSector));
            EXPECT_EQ(row[4]->text().toStdString(), formatBytes(p.size));
            // A partition without a name shows an en dash rather than an empty cell.
            EXPECT_EQ(row[5]->text().toStdString(), p.name.empty() ? "–" : p.name);
            // With no manifest name, entry 3's label is just "3: " and the raw file-system value;
            // a name adds " – " and the name.
            std::string expectedLabel = std::to_string(entry.index) + ": " + rawValue(*entry.detected);
            if (!p.name.empty()) expectedLabel += " – " + p.name;
            EXPECT_EQ(segments[i].label, expectedLabel);
            EXPECT_EQ(segments[i].color, Style::fileSystemColour(*entry.detected));
            EXPECT_EQ(segments[i].size, entry.size);
        }
    }

    // A partition whose start cannot be read holds no known file system:
    // "Ukendt" in the grid, its type in the bar, and the palette's colour of
    // its position among all entries.
    uint64_t third = 98304ull * 512;
    // The bad range is one 512-byte sector, bytes 50331648 to 50332160.
    auto session = scannedSession("gpt_fat32_ntfs_exfat", withBadRanges({{third, third + 512}}));
    OverviewView view(session);
    ASSERT_TRUE(session->layout());
    // The unreadable sector does not remove the partition: all three entries stay, and only the
    // third loses its detection.
    ASSERT_EQ(session->layout()->entries.size(), 3u);
    const PartitionEntry& entry = session->layout()->entries[2];
    ASSERT_FALSE(entry.detected);
    const auto& row = view.layoutCells()[3];
    EXPECT_EQ(row[2]->text(), "Ukendt");
    EXPECT_EQ(colourOf(row[2]), secondaryName());
    // A known file system keeps the row's ordinary colour, the same as its index cell; only the
    // unknown one is dimmed.
    EXPECT_EQ(colourOf(view.layoutCells()[1][2]), colourOf(view.layoutCells()[1][0]));
    const auto& segment = view.partitionBar()->segments()[2];
    EXPECT_EQ(segment.label, "3: " + entry.typeName + " – exFAT data");
    // The colour comes from the palette at index 2, the entry's position, since it has no file
    // system to choose one.
    EXPECT_EQ(segment.color, PartitionBar::paletteColour(2));
}

TEST(OverviewView, VolumesCardShowsEachVolumeWithItsTotals) {
    auto session = scannedSession("mbr_extended");
    OverviewView view(session);
    const auto& rows = view.volumeRows();
    ASSERT_EQ(rows.size(), session->volumes().size());
    // The mbr_extended image gives three volumes; the totals are checked only for rows 0 and 2.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(view.volumesEmptyLabel(), nullptr);
    // FAT and exFAT list exactly what the manifest holds, one deleted file each.
    std::map<size_t, std::string> prefixes = {{0, "p1:"}, {2, "p6:"}};
    for (auto& [index, prefix] : prefixes) {
        SCOPED_TRACE(prefix);
        ASSERT_NE(rows[index]->statsLabel(), nullptr);
        VolumeStats expected = manifestTotals("mbr_extended", prefix);
        ASSERT_EQ(expected.deleted, 1);
        EXPECT_EQ(rows[index]->statsLabel()->text().toStdString(), VolumeRow::statsText(expected));
        // With one deleted file the text ends with the deleted/found count; a volume without any
        // omits that part.
        EXPECT_TRUE(rows[index]->statsLabel()->text().endsWith(" · 1 slettede/fundne"));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const VolumePtr& volume = session->volumes()[i];
        EXPECT_EQ(rows[i]->volume(), volume);
        EXPECT_EQ(rows[i]->badge()->text().toStdString(), rawValue(volume->type));
        EXPECT_EQ(rows[i]->badge()->colour(), Style::fileSystemColour(volume->type));
        // Every volume here comes from the partition table, so every row shows that origin and the
        // drive symbol.
        EXPECT_EQ(rows[i]->originLabel()->text().toStdString(), origin::partitionTable);
        EXPECT_EQ(rows[i]->symbolView()->symbol(), "internaldrive.fill");
        EXPECT_EQ(rows[i]->openButton()->text(), "Vis filer");
    }
    // Without unreadable sectors there is no advice, and a finished quick scan leaves no status
    // card.
    EXPECT_EQ(view.badSectorAdvice(), nullptr);
    EXPECT_FALSE(view.quickCard()->isVisibleTo(&view));
}

TEST(OverviewView, DamagedDisksShowTheirNotesAdviceAndEmptyStates) {
    // The loop covers five damaged images, each of which brings its own notes.
    for (std::string fixture : {"damage_gpt_all_tables_zeroed", "damage_ntfs_boot_zeroed", "damage_ntfs_mft_zeroed",
                                "damage_fat32_root_destroyed", "damage_fat32_reformatted"}) {
        SCOPED_TRACE(fixture);
        auto session = scannedSession(fixture);
        OverviewView view(session);
        std::vector<std::string> shown;
        for (Callout* note : view.noteCallouts()) {
            EXPECT_EQ(note->kind(), Callout::Kind::info);
            EXPECT_EQ(note->titleLabel()->text(), "Bemærkning");
            shown.push_back(note->messageLabel()->text().toStdString());
        }
        // One info callout per session note, in the session's order.
        EXPECT_EQ(shown, session->notes());
        ASSERT_EQ(view.volumeRows().size(), session->volumes().size());
        for (size_t i = 0; i < view.volumeRows().size(); ++i) {
            std::vector<std::string> volumeNotes;
            for (QLabel* label : view.volumeRows()[i]->noteLabels()) volumeNotes.push_back(label->text().toStdString());
            // Each volume row shows its volume's own notes, one label each.
            EXPECT_EQ(volumeNotes, session->volumes()[i]->notes);
        }
    }

    // No table at all: the note says so, and the cards say what is missing.
    auto session = scannedSession("damage_gpt_all_tables_zeroed");
    OverviewView view(session);
    ASSERT_FALSE(view.noteCallouts().empty());
    // The first callout is the note that no partition table was found.
    EXPECT_EQ(view.noteCallouts()[0]->messageLabel()->text().toStdString(), PartitionTable::noTableNote);
    ASSERT_NE(view.layoutEmptyLabel(), nullptr);
    EXPECT_EQ(view.layoutEmptyLabel()->text(),
              "Ingen partitioner fundet. Kør en dyb scanning for at lede efter tabte partitioner og filer.");
    ASSERT_NE(view.volumesEmptyLabel(), nullptr);
    EXPECT_EQ(view.volumesEmptyLabel()->text(), "Ingen læsbare filsystemer fundet endnu.");
    // Without a layout there is nothing to draw, so no bar is built.
    EXPECT_EQ(view.partitionBar(), nullptr);

    // Unreadable sectors bring the advice, with their count (an image file's;
    // a disk's is checked through the window).
    auto failing = scannedSession("fat16", withBadRanges({{0, 512}}));
    // Making the first sector unreadable gives a count of exactly one.
    ASSERT_EQ(failing->badSectors(), 1);
    OverviewView failingView(failing);
    ASSERT_NE(failingView.badSectorAdvice(), nullptr);
    EXPECT_EQ(failingView.badSectorAdvice()->kind(), Callout::Kind::danger);
    // The title carries the count in parentheses.
    EXPECT_EQ(failingView.badSectorAdvice()->titleLabel()->text(), "Billedet har ulæselige sektorer (1)");
}

// The deep sweep reads fast and marks no sector bad where a read fails: the
// advice counts the sectors of the 64 KiB block it gave up (never the failed
// reads, which are no sectors); a later quick scan, which does not read there,
// keeps it.
TEST(OverviewView, DeepScanThatMetUnreadableSectorsBringsTheAdvice) {
    uint64_t free = 1'400'000;  // free space near the floppy's end, read by the sweep only
    auto session = scannedSession("fat12", withBadRanges({{free, free + 512}}));
    OverviewView view(session);
    // The quick scan never reads the bad range, so there is no count and no advice before the
    // sweep.
    ASSERT_EQ(session->badSectors(), 0);
    EXPECT_EQ(view.badSectorAdvice(), nullptr);

    session->startDeepScan();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }));
    // The source itself marks no sector bad, yet it records at least one failed read.
    EXPECT_EQ(session->source->badSectorCount(), 0);
    ASSERT_GE(session->source->readErrorCount(), 1);
    // One 64 KiB block of 512-byte sectors: 65536 / 512 = 128 sectors counted.
    const int64_t count = 65536 / 512;
    EXPECT_EQ(session->badSectors(), count);
    ASSERT_NE(view.badSectorAdvice(), nullptr);
    EXPECT_EQ(view.badSectorAdvice()->titleLabel()->text().toStdString(),
              "Billedet har ulæselige sektorer (" + Fmt::number(count) + ")");

    // The later quick scan does not read there, yet the session keeps the count of 128 and the
    // advice stays.
    session->startQuickScan();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
    EXPECT_EQ(session->badSectors(), count);
    EXPECT_NE(view.badSectorAdvice(), nullptr);
}

TEST(OverviewView, WaitingTextsFollowTheQuickScan) {
    // A session made without a scan starts idle, which is the first state checked.
    auto session = Session::make(openFixture("gpt_fat32_ntfs_exfat"), "gpt.img");
    OverviewView view(session);
    view.show();
    // A label that is absent yields an empty string, so one pair comparison covers both present
    // and absent labels.
    auto texts = [&] {
        return std::make_pair(view.layoutEmptyLabel() ? view.layoutEmptyLabel()->text() : QString(),
                              view.volumesEmptyLabel() ? view.volumesEmptyLabel()->text() : QString());
    };
    // Idle.
    EXPECT_EQ(texts(), std::make_pair(QString("Venter på scanning …"), QString("Ingen læsbare filsystemer fundet endnu.")));
    EXPECT_FALSE(view.quickCard()->isVisibleTo(&view));

    // Running: the status card with the phase's message and its stop button.
    session->startQuickScan();
    EXPECT_EQ(texts(), std::make_pair(QString("Venter på scanning …"), QString("Scanner …")));
    EXPECT_TRUE(view.quickCard()->isVisibleTo(&view));
    EXPECT_EQ(view.quickMessage()->text(), "Læser partitionstabel …");
    // The progress bar stays hidden until the phase reports a fraction.
    EXPECT_FALSE(view.quickBar()->isVisibleTo(&view));  // no fraction yet
    // The click on the stop button cancels the scan; spinning waits until it is no longer running.
    QTest::mouseClick(view.quickStopButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));

    // Cancelled: the results merged so far, the card gone.
    EXPECT_EQ(session->quick(), TaskPhase(phase::Cancelled{}));
    EXPECT_FALSE(view.quickCard()->isVisibleTo(&view));
    // How far a cancelled scan got is not fixed, so the waiting texts are checked only where
    // nothing was found.
    if (!session->layout() || session->layout()->entries.empty()) {
        EXPECT_EQ(texts().first, "Venter på scanning …");
    }
    if (session->volumes().empty()) {
        EXPECT_EQ(texts().second, "Ingen læsbare filsystemer fundet endnu.");
    }

    // Finished with a layout of no entries.
    auto empty = scannedSession("gpt_empty");
    OverviewView emptyView(empty);
    ASSERT_TRUE(empty->layout());
    EXPECT_NE(emptyView.schemeLabel(), nullptr);
    ASSERT_NE(emptyView.layoutEmptyLabel(), nullptr);
    EXPECT_EQ(emptyView.layoutEmptyLabel()->text(),
              "Ingen partitioner fundet. Kør en dyb scanning for at lede efter tabte partitioner og filer.");
}

TEST(OverviewView, VolumeRowShowsOnlyWhatTheVolumeHas) {
    auto root = FileNode::make("", true);
    // A carved volume from the deep scan, 4096 bytes long and without a label, shows the fallback
    // texts.
    auto carved = Volume::make(FileSystemType::carved, "", 0, 4096, root, origin::deepScan);
    carved->notes = {"Første bemærkning", "Anden"};
    int opened = 0;
    // Without stats the row builds no stats label; the callback counts clicks on the open button.
    VolumeRow bare(carved, std::nullopt, [&] { ++opened; });
    bare.show();
    EXPECT_EQ(bare.labelLabel()->text(), "Uden navn");
    EXPECT_EQ(bare.statsLabel(), nullptr);
    EXPECT_EQ(bare.symbolView()->symbol(), "wand.and.rays");
    EXPECT_EQ(bare.symbolView()->colour(), Style::Colors::pink);
    EXPECT_EQ(bare.originLabel()->text(), "Dyb scanning");
    ASSERT_EQ(bare.noteLabels().size(), 2u);
    EXPECT_EQ(bare.noteLabels()[1]->text(), "Anden");
    QTest::mouseClick(bare.openButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);

    struct Case {
        VolumeStats stats;
        std::string text;
    };
    // Fields read as files, folders, bytes and deleted: 1536 bytes is shown as "2 KB", and 1234
    // files as "1.234" with a dot grouping thousands.
    for (const Case& c : {Case{{12, 3, 1536, 0}, "12 filer · 3 mapper · 2 KB"},
                          Case{{1234, 0, 0, 1}, "1.234 filer · 0 mapper · 0 bytes · 1 slettede/fundne"}}) {
        EXPECT_EQ(VolumeRow::statsText(c.stats), c.text);
    }
}

TEST(SessionView, FrameShowsTheSourceTheMenuAndTheTabOfTheSession) {
    auto model = quietModel();
    auto session = scannedSession("mbr_extended");
    SessionView page(*model, session);
    page.resize(1200, 800);
    page.show();
    // The window title is the image's file name.
    EXPECT_EQ(page.windowTitle(), "mbr_extended.img");
    EXPECT_EQ(page.subtitleLabel()->text().toStdString(), formatBytes(session->source->size) + " · diskbillede");
    // Imaging is offered only for a device source; for an image file it is disabled.
    EXPECT_FALSE(page.imagingAction()->isEnabled());
    EXPECT_TRUE(page.rescanAction()->isEnabled());
    EXPECT_TRUE(page.closeAction()->isEnabled());
    QStringList entries;
    // Separators are written as an em dash so that the whole menu can be compared as one list.
    for (QAction* action : page.moreMenu()->actions()) entries << (action->isSeparator() ? QString("—") : action->text());
    EXPECT_EQ(entries, QStringList({"Lav diskbillede af kilden …", "Kør hurtig scanning igen", "—", "Luk scanning"}));

    // The picker and the session's tab follow each other.
    ASSERT_EQ(page.tabButtons().size(), 3u);
    EXPECT_EQ(page.tabButtons()[0]->text(), "Oversigt");
    EXPECT_EQ(page.tabButtons()[1]->text(), "Filer");
    EXPECT_EQ(page.tabButtons()[2]->text(), "Sektorer");
    EXPECT_TRUE(page.tabButtons()[0]->isChecked());
    auto* overview = qobject_cast<OverviewView*>(page.content());
    ASSERT_NE(overview, nullptr);
    // Clicking the sectors button sets the session's tab and replaces the overview as content.
    QTest::mouseClick(page.tabButtons()[2], Qt::LeftButton);
    EXPECT_EQ(session->tab(), SessionTab::sectors);
    EXPECT_EQ(qobject_cast<OverviewView*>(page.content()), nullptr);
    // Setting the tab on the session moves the picker's check back, and a new overview is built.
    session->setTab(SessionTab::overview);
    EXPECT_TRUE(page.tabButtons()[0]->isChecked());
    overview = qobject_cast<OverviewView*>(page.content());
    ASSERT_NE(overview, nullptr);
    drainEvents();

    // "Vis filer" selects the volume and shows the files; the overview goes
    // after its click has returned.
    QTest::mouseClick(overview->volumeRows()[1]->openButton(), Qt::LeftButton);
    // The open button of row 1 selects that volume and switches the session to the files tab.
    EXPECT_EQ(session->selectedVolumeID(), session->volumes()[1]->id);
    EXPECT_EQ(session->tab(), SessionTab::files);
    EXPECT_TRUE(page.tabButtons()[1]->isChecked());
    drainEvents();
    // The overview is replaced only once pending events have run.
    EXPECT_EQ(qobject_cast<OverviewView*>(page.content()), nullptr);

    // With the files tab already chosen, a row only changes the volume.
    OverviewView other(session);
    other.resize(1200, 900);
    other.show();
    int tabChanges = 0;
    QObject::connect(session.get(), &Session::tabChanged, [&] { ++tabChanges; });
    QTest::mouseClick(other.volumeRows()[2]->openButton(), Qt::LeftButton);
    EXPECT_EQ(session->selectedVolumeID(), session->volumes()[2]->id);
    // The files tab was already chosen, so the click emits no tab change.
    EXPECT_EQ(tabChanges, 0);

    // No new quick scan while the deep scan runs.
    session->startDeepScan();
    // The rescan entry is disabled while the deep scan runs and returns once it ends.
    EXPECT_FALSE(page.rescanAction()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->deep()); }));
    EXPECT_TRUE(page.rescanAction()->isEnabled());
    // Triggering it starts a quick scan at once, which disables the entry again until that scan
    // finishes.
    page.rescanAction()->trigger();
    EXPECT_TRUE(isRunning(session->quick()));
    EXPECT_FALSE(page.rescanAction()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
}

TEST(SessionView, DeviceSourceShowsItsPathAndOffersImaging) {
    auto model = quietModel();
    std::string image = fixtureImage("fat12");
    // The image file stands in for a device: it is opened read-only, and its size is taken from
    // seeking to its end.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    auto source = std::make_shared<DiskSource>(fd, "/dev/sdz", "Testdisk", size, 512, true, "sdz", nullptr);
    auto session = Session::make(source, "Testdisk");
    SessionView page(*model, session);
    page.show();
    // A device source shows its path where an image shows "diskbillede".
    EXPECT_EQ(page.subtitleLabel()->text().toStdString(), formatBytes(size) + " · /dev/sdz");
    EXPECT_TRUE(page.imagingAction()->isEnabled());

    // The imaging sheet for this source; its start begins a job in the model.
    EXPECT_FALSE(page.showImaging());
    page.imagingAction()->trigger();
    ASSERT_TRUE(page.showImaging());
    ImagingSetupSheet* sheet = page.imagingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    TempDir dir;
    std::string copy = dir.file("copy.img");
    sheet->validate(copy);
    // A valid target must be set before the start; the start closes the sheet and adds one job to
    // the model.
    sheet->start();
    drainEvents();
    EXPECT_FALSE(page.showImaging());
    EXPECT_EQ(page.imagingSheet(), nullptr);
    ASSERT_EQ(model->imagingJobs().size(), 1u);
    auto job = model->imagingJobs().front();
    EXPECT_EQ(job->imageURL, copy);
    EXPECT_EQ(job->title, "Testdisk");
    // The job is waited for and then removed, so the later check of an empty job list is not
    // affected by it.
    ASSERT_TRUE(spinUntil([&] { return job->finished(); }));
    model->removeJob(job);

    // Dismissed without a start: nothing begins, and the entry works again.
    page.imagingAction()->trigger();
    ASSERT_NE(page.imagingSheet(), nullptr);
    // Rejecting the sheet closes it without adding a job.
    page.imagingSheet()->reject();
    drainEvents();
    EXPECT_FALSE(page.showImaging());
    EXPECT_TRUE(model->imagingJobs().empty());
}

TEST(SessionView, ClosingTheScanRemovesTheSessionFromTheModel) {
    auto model = quietModel();
    // Opening an image adds its session only later, so the test spins until the session exists and
    // its quick scan has ended.
    model->openImage(fixtureImage("fat12"));
    ASSERT_TRUE(spinUntil([&] { return !model->sessions().empty(); }));
    auto session = model->sessions().front();
    ASSERT_TRUE(spinUntil([&] { return !isRunning(session->quick()); }));
    auto page = std::make_unique<SessionView>(*model, session);
    page->closeAction()->trigger();
    // The session is removed only after the action returns and pending events run.
    EXPECT_EQ(model->sessions().size(), 1u);  // once the menu's action has returned
    drainEvents();
    EXPECT_TRUE(model->sessions().empty());
}
