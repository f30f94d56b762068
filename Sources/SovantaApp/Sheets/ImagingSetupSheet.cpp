/*
 * A modal sheet that sets up copying a disk to an image file. It lets the user choose the
 * destination, the number of retries for bad sectors and the block size, and checks the
 * destination before start is enabled. choose asks for a path, and validate resets every notice
 * and checks it in order: the image already being written, links, what the imager makes of an
 * existing mapfile, whether the image would land on the source disk, and free space. updateButtons
 * enables start only with a destination that the notices allow and, when the mapfile names another
 * source, the user's confirmation. start checks again and hands the path and options to the caller
 * before closing.
 */
#include "SovantaApp/Sheets/ImagingSetupSheet.h"

#include <tuple>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "SovantaApp/Components.h"
#include "SovantaApp/Models/Destination.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "SovantaCore/Files.h"
#include "SovantaCore/Model.h"
#include "SovantaCore/Imaging/MapFit.h"
#include "SovantaCore/Imaging/RangeMap.h"

namespace sovanta::app {

namespace fs = std::filesystem;

namespace {

// Passed as every copy's maxSkip; 268435456 is 256 × 1024 × 1024.
constexpr uint64_t maxSkip = 268435456;

}  // namespace

std::string ImagingSetupSheet::proposedName(const std::string& title, const QDateTime& now) {
    // The title, a space, the current date and time as yyyy-MM-dd HH.mm, and ".img".
    return title + " " + now.toString(QStringLiteral("yyyy-MM-dd HH.mm")).toStdString() + ".img";
}

// The mapfile path for an image, as mapFileOf names it.
fs::path ImagingSetupSheet::mapFile(const fs::path& image) { return fs::path(mapFileOf(image.string())); }

ImagingSetupSheet::ImagingSetupSheet(std::string title, uint64_t size, std::optional<std::string> sourceDisk,
                                     StartAction onStart, QWidget* parent, DiskSourcePtr source)
    : QDialog(parent),
      title_(std::move(title)),
      size_(size),
      sourceDisk_(std::move(sourceDisk)),
      onStart_(std::move(onStart)),
      source_(std::move(source)) {
    setWindowTitle(QStringLiteral("Lav diskbillede"));
    setWindowModality(Qt::WindowModal);

    // 560 wide: the column is 512 inside the margins.
    SheetFrame frame = makeSheetFrame(this, 512, 18, "square.and.arrow.down.on.square",
                                      QStringLiteral("Lav diskbillede"), qs(title_ + " · " + formatBytes(size_)));
    QVBoxLayout* stack = frame.stack;
    heading_ = frame.subtitle;

    stack->addWidget(makeExplanation());
    stack->addWidget(makeDestinationBox());

    // Hidden until validate finds a mapfile the copy resumes or one with a notice; validate then
    // replaces its text.
    resume_ = new Callout(Callout::Kind::info, "Tidligere kopiering fundet",
                          "Der findes allerede en map-fil for dette billede. Kopieringen fortsætter, hvor den slap.",
                          this);
    resume_->setVisible(false);
    stack->addWidget(resume_);

    otherSourceGroup_ = new QWidget(this);
    auto* otherStack = new QVBoxLayout(otherSourceGroup_);
    otherStack->setContentsMargins(0, 0, 0, 0);
    otherStack->setSpacing(6);
    // Its message is empty here and is filled in by validate when the mapfile names another
    // source.
    otherSource_ = new Callout(Callout::Kind::warning, "Map-filen er fra en anden kilde", "", otherSourceGroup_);
    otherStack->addWidget(otherSource_);
    otherSourceBox_ =
        new QCheckBox(QStringLiteral("Det er den samme disk – fortsæt kopieringen"), otherSourceGroup_);
    otherStack->addWidget(otherSourceBox_);
    otherSourceGroup_->setVisible(false);
    stack->addWidget(otherSourceGroup_);

    notices_ = new DestinationNotices(
        "Kan ikke bruges",
        "Det kan ikke afgøres, om billedet gemmes på den disk, der kopieres fra. Skrivning dertil kan overskrive "
        "netop de data, du prøver at redde.",
        "Billedet gemmes ikke på den disk, der kopieres fra", this);
    stack->addWidget(notices_);

    std::tie(cancelButton_, startButton_) =
        addSheetButtons(stack, this, QStringLiteral("Annuller"), QStringLiteral("Start kopiering"));

    // chooseButton_ and startButton_ are set by makeDestinationBox and addSheetButtons above, so
    // these connections must come after both.
    connect(chooseButton_, &QPushButton::clicked, this, &ImagingSetupSheet::choose);
    connect(notices_, &DestinationNotices::changed, this, &ImagingSetupSheet::updateButtons);
    connect(otherSourceBox_, &QCheckBox::toggled, this, &ImagingSetupSheet::updateButtons);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(startButton_, &QPushButton::clicked, this, &ImagingSetupSheet::start);

    // Shows that no destination is chosen yet and leaves start disabled until one is.
    updateDestination();
    updateButtons();
}

ImagingSetupSheet::~ImagingSetupSheet() = default;

QLabel* ImagingSetupSheet::makeExplanation() {
    auto* explanation = textLabel(
        QStringLiteral("Hele disken kopieres til en billedfil. Først kopieres alt, der kan læses let, og dårlige "
                       "områder springes over. Bagefter læses de vanskelige områder sektor for sektor. Fremskridtet "
                       "gemmes løbende, så kopieringen kan genoptages."),
        font(), Style::secondaryText(), this);
    explanation->setWordWrap(true);
    return explanation;
}

// Where the image goes, and how hard the copy tries.
QWidget* ImagingSetupSheet::makeDestinationBox() {
    auto* box = new DestinationBox(QStringLiteral("Gem som:"), QStringLiteral("Ingen placering valgt"),
                                   QStringLiteral("Vælg …"), this);
    destinationBox_ = box;
    destinationLabel_ = box->pathLabel();
    chooseButton_ = box->chooseButton();
    QVBoxLayout* boxStack = box->rows();
    boxStack->addLayout(makeRetriesRow(box));
    boxStack->addWidget(makeBlockSizePicker(box));
    return box;
}

QHBoxLayout* ImagingSetupSheet::makeRetriesRow(QWidget* box) {
    auto* retriesRow = new QHBoxLayout;
    retriesLabel_ = textLabel(QStringLiteral("Nye forsøg på dårlige sektorer: "), font(), std::nullopt, box);
    retriesBox_ = new QSpinBox(box);
    // Zero to five extra reads of each bad sector, one by default.
    retriesBox_->setRange(0, 5);
    retriesBox_->setSingleStep(1);
    retriesBox_->setValue(1);
    retriesRow->addWidget(retriesLabel_);
    retriesRow->addWidget(retriesBox_);
    retriesRow->addStretch(1);
    return retriesRow;
}

QWidget* ImagingSetupSheet::makeBlockSizePicker(QWidget* box) {
    auto* pickerRow = new QWidget(box);
    pickerRow->setMaximumWidth(320);
    auto* picker = new QHBoxLayout(pickerRow);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->addWidget(textLabel(QStringLiteral("Blokstørrelse"), font(), std::nullopt, pickerRow));
    blockSize_ = new QComboBox(pickerRow);
    // Each item's data is its size in KB; the default is the second item, 1 MB.
    blockSize_->addItem(QStringLiteral("256 KB"), 256);
    blockSize_->addItem(QStringLiteral("1 MB (anbefalet)"), 1024);
    blockSize_->addItem(QStringLiteral("4 MB"), 4096);
    blockSize_->setCurrentIndex(1);
    picker->addWidget(blockSize_, 1);
    return pickerRow;
}

int ImagingSetupSheet::retries() const { return retriesBox_->value(); }

int ImagingSetupSheet::chunkKB() const { return blockSize_->currentData().toInt(); }

ImagingOptions ImagingSetupSheet::options() const {
    ImagingOptions options;
    options.retries = retries();
    // Widened to 64 bits before multiplying; for example, 1024 KB becomes 1048576 bytes.
    options.chunkSize = static_cast<int64_t>(chunkKB()) * 1024;
    options.maxSkip = maxSkip;
    // Another source is accepted only while the question is shown in the sheet and ticked.
    // isVisibleTo tests visibility relative to the sheet itself.
    options.acceptOtherSource = otherSourceGroup_->isVisibleTo(this) && otherSourceBox_->isChecked();
    return options;
}

void ImagingSetupSheet::choose() {
    // An image with its mapfile is continued, not replaced: the panel does
    // not ask to replace it.
    auto chosen = Panels::saveFile({"Gem diskbillede", proposedName(title_), [](const std::string& path) {
                                        return Files::exists(mapFileOf(path));
                                    }});
    // A cancelled panel or an empty path leaves the earlier destination and its notices as they
    // were.
    if (!chosen || chosen->empty()) return;
    validate(*chosen);
}

void ImagingSetupSheet::validate(const fs::path& image) {
    // Recorded and shown before any check, so a path with a problem still shows; whether it may be
    // used is left to notices_.
    destination_ = image;
    updateDestination();
    // Clears everything an earlier choice showed, so each choice is judged afresh.
    notices_->clear();
    resuming_ = false;
    resume_->setVisible(false);
    otherSourceBox_->setChecked(false);
    otherSourceGroup_->setVisible(false);
    // A copy writes this image now: a second one would mix its bytes in.
    if (DiskImager::imageInUse(image.string())) {
        notices_->setProblem(DiskImager::inUseMessage(image.string()));
        return;
    }
    // A link at a name the copy makes is never written through.
    if (auto problem = DiskImager::linkProblem(image.string())) {
        notices_->setProblem(*problem);
        return;
    }
    // What the copy would make of the mapfile and the image, as the imager
    // decides it: a map of another size is no copy of this disk; one that
    // names another source may still be this disk under another name, which
    // only the user can tell.
    const MapFit fit = DiskImager::fitFor(sourcePath(), size_, image.string());
    // This case does not return: checking goes on with the question shown, and updateButtons keeps
    // start disabled until it is ticked. Any other problem of the fit ends validation.
    if (fit.kind == MapFit::Kind::otherSource) {
        otherSource_->messageLabel()->setText(
            qs("Den tidligere kopiering til denne fil blev lavet fra " +
               (fit.recorded.identity ? fit.recorded.identity->description() : std::string()) +
               ". Er det ikke den samme disk, blandes to diskes data i ét billede."));
        otherSourceGroup_->setVisible(true);
        updateButtons();
    } else if (auto problem = fit.problem(image.string(), false)) {
        notices_->setProblem(*problem);
        return;
    }
    switch (Destination::forImage(image, sourceDisk_, source_)) {
    case SourceOverlap::same:
        // The same-disk problem hides the other-source question, so only the problem is shown.
        otherSourceGroup_->setVisible(false);
        notices_->setProblem("Billedet kan ikke gemmes på den disk, der kopieres fra.");
        return;
    case SourceOverlap::unknown:
        // A doubtful overlap is shown but does not end validation.
        notices_->showDoubt();
        break;
    case SourceOverlap::different:
        break;
    }
    resuming_ = fit.resumes();
    // For example, a resumable map without a notice gives two sentences, and a notice alone adds
    // its own text after the first.
    if (resuming_ || fit.notice()) {
        std::string message = "Der findes allerede en map-fil for dette billede.";
        if (resuming_) message += " Kopieringen fortsætter, hvor den slap.";
        if (auto notice = fit.notice()) message += " " + *notice;
        resume_->messageLabel()->setText(qs(message));
        resume_->setVisible(true);
    }
    // shortOfSpace returns the free bytes only when they are fewer than the disk's size; this is
    // added as a warning, not a problem.
    if (auto free = Destination::shortOfSpace(image.parent_path(), size_))
        notices_->setWarning("Der er kun " + formatBytes(*free) + " ledig plads, men disken er " + formatBytes(size_) +
                             ". Tomme områder fylder normalt ikke, men kopieringen kan stoppe, hvis pladsen slipper op.");
}

void ImagingSetupSheet::start() {
    // Repeats the conditions updateButtons enables the button on, so start never proceeds without
    // them.
    if (!destination_ || !notices_->allowsStart()) return;
    if (otherSourceGroup_->isVisibleTo(this) && !otherSourceBox_->isChecked()) return;
    // A copy that began on the same image while the sheet was open.
    if (DiskImager::imageInUse(destination_->string())) {
        // Validating again shows the in-use problem instead of starting.
        validate(*destination_);
        return;
    }
    // The caller gets the path and options before the sheet closes.
    if (onStart_) onStart_(*destination_, options());
    accept();
}

void ImagingSetupSheet::updateDestination() { destinationBox_->showPath(destination_); }

std::string ImagingSetupSheet::sourcePath() const {
    // A source object takes precedence over a disk name; for example, disk name "disk4" gives
    // "/dev/disk4", and neither gives an empty string.
    if (source_) return source_->path;
    if (sourceDisk_) return "/dev/" + *sourceDisk_;
    return "";
}

void ImagingSetupSheet::updateButtons() {
    const bool answered = !otherSourceGroup_->isVisibleTo(this) || otherSourceBox_->isChecked();
    startButton_->setEnabled(destination_ && notices_->allowsStart() && answered);
    // Notices and the other-source question appear and disappear, so the sheet is resized to fit
    // its contents each time.
    adjustSize();
}

}  // namespace sovanta::app
