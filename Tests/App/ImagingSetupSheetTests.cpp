/*
 * Drives the ImagingSetupSheet dialog without system panels. Replaced puts lambdas in place of
 * Panels::saveFile and Destination::freeSpace, so choosing a file yields a set answer and free
 * space is a set number. Tests cover the proposed name and mapfile path, the option controls'
 * defaults and limits, and the start callback receiving the path and options. They also cover
 * noticing an earlier copy from a mapfile beside the image, the low-space warning, and refusing
 * destinations on the source's own file or on the disk being copied. The last test needs root for
 * loop devices.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "AppTestSupport.h"
#include "LoopDisk.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/Models/Destination.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/Sheets/ImagingSetupSheet.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

QString pathShown(const ImagingSetupSheet& sheet) {
    return static_cast<PathLabel*>(sheet.destinationLabel())->fullText();
}

// Ten to the ninth bytes; serves as the disk's size in the heading, the mapfile's extent and the
// space comparisons.
constexpr uint64_t size = 1'000'000'000;

}  // namespace

TEST(ImagingSetupSheet, ProposesTheTitleWithTheTime) {
    // The seconds (59) are dropped: the name carries the date and hours.minutes, then ".img", and
    // spaces in the title stay as they are.
    QDateTime at(QDate(2024, 5, 1), QTime(14, 7, 59));
    for (auto [title, name] : {std::pair{"disk4", "disk4 2024-05-01 14.07.img"},
                               {"WD My Passport", "WD My Passport 2024-05-01 14.07.img"}})
        EXPECT_EQ(ImagingSetupSheet::proposedName(title, at), name);
    // The mapfile path is the image path with ".map" appended.
    EXPECT_EQ(ImagingSetupSheet::mapFile("/a/disk4 2024-05-01 14.07.img"), "/a/disk4 2024-05-01 14.07.img.map");
}

// The panel asked with the title and the proposal; the options as chosen
// handed to the opener, and the sheet closed.
TEST(ImagingSetupSheet, ChoosesAFileAndStartsWithTheOptions) {
    TempDir dir;
    std::optional<std::string> answer = dir.file("kopi.img");
    Panels::SaveFile asked;
    // The lambda records the request and returns answer; an empty answer acts as a cancelled
    // panel.
    Replaced<Panels::SaveFileFunction> panel(Panels::saveFile, [&](const Panels::SaveFile& request) {
        asked = request;
        return answer;
    });
    std::vector<std::pair<fs::path, ImagingOptions>> started;
    // The third argument names the disk being copied; with none, no destination is refused for
    // being on it.
    ImagingSetupSheet sheet("disk4", size, std::nullopt,
                            [&](fs::path image, ImagingOptions options) { started.emplace_back(image, options); },
                            nullptr);
    sheet.open();
    EXPECT_EQ(sheet.headingLabel()->text().toStdString(), "disk4 · " + formatBytes(size));
    EXPECT_EQ(pathShown(sheet), "Ingen placering valgt");
    // Start stays disabled until a destination has been chosen.
    EXPECT_FALSE(sheet.startButton()->isEnabled());
    EXPECT_EQ(sheet.retries(), 1);
    // The default chunk of 1024 KB matches the middle choice, "1 MB (anbefalet)".
    EXPECT_EQ(sheet.chunkKB(), 1024);
    QStringList choices;
    for (int i = 0; i < sheet.blockSizeBox()->count(); ++i) choices << sheet.blockSizeBox()->itemText(i);
    EXPECT_EQ(choices, (QStringList{"256 KB", "1 MB (anbefalet)", "4 MB"}));

    sheet.chooseButton()->click();
    EXPECT_EQ(asked.title, "Gem diskbillede");
    EXPECT_TRUE(asked.proposedName.starts_with("disk4 2"));
    EXPECT_TRUE(asked.proposedName.ends_with(".img"));
    EXPECT_EQ(pathShown(sheet), QString::fromStdString(dir.file("kopi.img")));
    EXPECT_TRUE(sheet.startButton()->isEnabled());

    // The stepper stops at its ends.
    sheet.retriesBox()->setValue(9);
    // The retries box limits its value to 0 through 5, so 9 becomes 5 and -3 becomes 0.
    EXPECT_EQ(sheet.retries(), 5);
    sheet.retriesBox()->setValue(-3);
    EXPECT_EQ(sheet.retries(), 0);
    sheet.blockSizeBox()->setCurrentIndex(0);
    sheet.startButton()->click();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, dir.file("kopi.img"));
    EXPECT_EQ(started[0].second.retries, 0);
    // Index 0 is "256 KB", giving 256 × 1024 = 262144 bytes per chunk.
    EXPECT_EQ(started[0].second.chunkSize, 262144);
    EXPECT_EQ(started[0].second.maxSkip, 268435456u);
    // Start hands the choice to the callback, accepts the dialog and hides it.
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_FALSE(sheet.isVisible());
}

// An earlier copy is noticed when the copy would go on from it: a mapfile of
// this disk beside an image that holds what it says. The free space warns
// below the disk's size; a cancelled panel keeps everything as it was, and a
// new choice checks anew.
TEST(ImagingSetupSheet, NoticesAnEarlierCopyAndLittleSpace) {
    TempDir dir;
    // The map marks the first 0x1000 (4096) bytes finished and the next 0x3B9ABA00 (999,995,904)
    // untried, so it covers exactly 1,000,000,000 bytes, the disk's size. old.img holds those 4096
    // bytes.
    const std::string map = "# Mapfile\n0x0 ? 1\n0x0 0x1000 +\n0x1000 0x3B9ABA00 ?\n";
    writeFile(dir.path() / "old.img.map", map);
    writeFile(dir.path() / "old.img", Bytes(4096, 1));
    // A mapfile without its image, and one whose image holds none of it.
    writeFile(dir.path() / "gone.img.map", map);
    writeFile(dir.path() / "empty.img.map", map);
    writeFile(dir.path() / "empty.img", Bytes{});
    std::optional<int64_t> free = int64_t(size) - 1;
    // The lambda also checks that free space is asked for the chosen file's folder.
    Replaced<Destination::FreeSpaceFunction> space(Destination::freeSpace, [&](const fs::path& folder) {
        EXPECT_EQ(folder, dir.path());
        return free;
    });
    std::optional<std::string> answer = dir.file("old.img");
    Replaced<Panels::SaveFileFunction> panel(Panels::saveFile, [&](const Panels::SaveFile&) { return answer; });
    ImagingSetupSheet sheet("disk4", size, std::nullopt, nullptr, nullptr);

    sheet.chooseButton()->click();
    EXPECT_TRUE(sheet.resuming());
    EXPECT_TRUE(sheet.resumeCallout()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.resumeCallout()->titleLabel()->text(), "Tidligere kopiering fundet");
    EXPECT_EQ(sheet.resumeCallout()->messageLabel()->text(),
              "Der findes allerede en map-fil for dette billede. Kopieringen fortsætter, hvor den slap.");
    ASSERT_TRUE(sheet.notices()->hasWarning());
    EXPECT_EQ(*sheet.notices()->warning(),
              "Der er kun " + formatBytes(size - 1) + " ledig plads, men disken er " + formatBytes(size) +
                  ". Tomme områder fylder normalt ikke, men kopieringen kan stoppe, hvis pladsen slipper op.");
    EXPECT_TRUE(sheet.startButton()->isEnabled());

    // A cancelled panel keeps the earlier path, the resume state and the warning.
    answer.reset();
    sheet.chooseButton()->click();
    EXPECT_TRUE(sheet.resuming());
    EXPECT_TRUE(sheet.notices()->hasWarning());

    answer = dir.file("gone.img");
    sheet.chooseButton()->click();
    EXPECT_FALSE(sheet.resuming());
    EXPECT_FALSE(sheet.resumeCallout()->isVisibleTo(&sheet));
    answer = dir.file("empty.img");
    sheet.chooseButton()->click();
    EXPECT_FALSE(sheet.resuming());
    // With the image short of the map, the callout stays visible to explain the recopy even though
    // the sheet is not resuming.
    EXPECT_TRUE(sheet.resumeCallout()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.resumeCallout()->messageLabel()->text(),
              "Der findes allerede en map-fil for dette billede. Billedfilen rummer ikke alt, hvad map-filen siger er "
              "kopieret: 4.096 bytes ligger efter billedets ende og kopieres igen.");

    answer = dir.file("new.img");
    free = int64_t(size);
    sheet.chooseButton()->click();
    EXPECT_FALSE(sheet.resuming());
    EXPECT_FALSE(sheet.resumeCallout()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.notices()->hasWarning());
    // Free space that cannot be told gives no warning.
    free.reset();
    sheet.chooseButton()->click();
    EXPECT_FALSE(sheet.notices()->hasWarning());
}

// The opened source's own file is never a place for its image.
TEST(ImagingSetupSheet, RefusesTheSourcesOwnFile) {
    TempDir dir;
    // The fixture is copied into the temporary folder and opened from there, so the source's own
    // file has a known path to test against.
    fs::copy_file(fixtureImage("fat12"), dir.path() / "fat12.img");
    auto source = SourceOpener::openImage(dir.file("fat12.img"));
    ASSERT_TRUE(source);
    Replaced<Destination::FreeSpaceFunction> space(Destination::freeSpace,
                                                   [&](const fs::path&) { return std::optional<int64_t>(0); });
    ImagingSetupSheet sheet("fat12", source->size, std::nullopt, nullptr, nullptr, source);
    // validate is called with a path directly, without going through the panel.
    sheet.validate(dir.path() / "fat12.img");
    EXPECT_TRUE(sheet.notices()->hasProblem());
    EXPECT_FALSE(sheet.notices()->hasWarning());
    EXPECT_FALSE(sheet.startButton()->isEnabled());
    sheet.validate(dir.path() / "kopi.img");
    EXPECT_FALSE(sheet.notices()->hasProblem());
    EXPECT_TRUE(sheet.startButton()->isEnabled());
}

// A disk named by the opener: a file on it is refused (with no word of an
// earlier copy, nor of space); a file whose disk cannot be told
// must be confirmed; without a disk nothing is refused.
TEST(ImagingSetupSheet, RefusesTheCopiedDiskAndAsksWhenItCannotTell) {
    if (!isRoot()) GTEST_SKIP() << "needs root for loop devices";
    ScratchDisks disks;
    ASSERT_TRUE(disks.ready());
    const ScratchDisk &copied = disks.disk, &lost = disks.lost;
    // A mapfile beside b.img on the copied disk would otherwise suggest an earlier copy; the
    // refusal keeps the callout hidden.
    writeFile(copied.mountPoint() / "b.img.map", std::string("# Mapfile\n"));
    Replaced<Destination::FreeSpaceFunction> space(Destination::freeSpace,
                                                   [&](const fs::path&) { return std::optional<int64_t>(0); });
    // Here the third argument names the scratch disk, so paths on its mount point are refused.
    ImagingSetupSheet sheet(copied.name(), size, copied.name(), nullptr, nullptr);

    sheet.validate(copied.mountPoint() / "b.img");
    EXPECT_FALSE(sheet.resumeCallout()->isVisibleTo(&sheet));
    ASSERT_TRUE(sheet.notices()->hasProblem());
    EXPECT_EQ(*sheet.notices()->problem(), "Billedet kan ikke gemmes på den disk, der kopieres fra.");
    EXPECT_EQ(sheet.notices()->problemCallout()->titleLabel()->text(), "Kan ikke bruges");
    EXPECT_FALSE(sheet.notices()->hasWarning());
    EXPECT_FALSE(sheet.startButton()->isEnabled());

    sheet.validate(lost.mountPoint() / "b.img");
    EXPECT_FALSE(sheet.resuming());
    EXPECT_FALSE(sheet.notices()->hasProblem());
    // On a disk that cannot be told, there is no refusal but a doubt and a warning, and Start
    // waits for the confirm box.
    EXPECT_TRUE(sheet.notices()->hasDoubt());
    EXPECT_TRUE(sheet.notices()->hasWarning());
    EXPECT_FALSE(sheet.startButton()->isEnabled());
    sheet.notices()->confirmBox()->click();
    EXPECT_TRUE(sheet.startButton()->isEnabled());

    // Without a named disk, the same path on the copied disk passes with no problem and no doubt.
    ImagingSetupSheet unnamed("x", size, std::nullopt, nullptr, nullptr);
    unnamed.validate(copied.mountPoint() / "b.img");
    EXPECT_FALSE(unnamed.notices()->hasProblem());
    EXPECT_FALSE(unnamed.notices()->hasDoubt());
}
