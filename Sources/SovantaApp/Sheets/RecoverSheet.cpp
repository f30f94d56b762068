/*
 * Runs the recovery sheet through three pages built up front in one frame (setup, progress and
 * result), with only one of them visible at a time. The constructor wires the checkboxes straight
 * into options_ and the job's signals into followJob and showProgress, then starts an asynchronous
 * count of the chosen nodes. validate checks a folder against the session's source and image file,
 * and against free space once the count is in. updateButtons allows "Gendan" only with a
 * destination, notices that permit it, and no job running or finished. followJob picks the page
 * from the job's state, and the result page is filled once from outcome().
 */
#include "SovantaApp/Sheets/RecoverSheet.h"

#include <tuple>
#include <utility>

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Models/Destination.h"
#include "SovantaApp/Models/SelectionCount.h"
#include "SovantaApp/Panels.h"
#include "SovantaApp/Sheets/SheetFrame.h"
#include "SovantaApp/Threads.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::app {

namespace fs = std::filesystem;

// Maps a result to a kind, title and message. written counts every file that got out, clean or
// not: for example, recovered 10 and withErrors 2 give "12 filer nåede at blive gendannet".
RecoverSheet::Outcome RecoverSheet::outcome(const RecoveryResult& result) {
    // The kinds are kept as int because Outcome stores an int, not a Callout::Kind.
    constexpr int danger = static_cast<int>(Callout::Kind::danger), warning = static_cast<int>(Callout::Kind::warning);
    const std::string written = Fmt::number(result.recovered + result.withErrors) + " filer nåede at blive gendannet";
    // The files a stop left untouched are counted too, where there are any.
    const std::string notTried =
        result.notTried > 0 ? ", " + Fmt::number(result.notTried) + " ikke forsøgt" : std::string();
    // Folders whose entries could not be read hold files that were not recovered.
    const std::string foldersNotRead =
        result.foldersNotRead == 1  ? ", 1 mappe kunne ikke læses"
        : result.foldersNotRead > 1 ? ", " + Fmt::number(result.foldersNotRead) + " mapper kunne ikke læses"
                                    : std::string();
    // A run that its destination or its source stopped before its end has
    // failed: why, what it came to, and what it never tried.
    auto stopped = [&](const std::string& reason) {
        // Unlike the notTried suffix, a stopped run always states its failed and not-tried counts,
        // even when they are 0.
        return Outcome{danger, "Gendannelsen blev stoppet",
                       reason + " " + written + ", " + Fmt::number(result.failed) + " mislykkedes, " +
                           Fmt::number(result.notTried) + " ikke forsøgt."};
    };
    switch (result.outcome) {
    case RecoveryOutcome::folderNotMade:
        return {danger, "Gendannelsen mislykkedes",
                "Mappen til de gendannede filer kunne ikke oprettes. Ingen filer blev gendannet."};
    // The stop line tells the two causes apart: the destination disappearing itself, or a folder
    // inside the run being replaced by another.
    case RecoveryOutcome::destinationGone:
        return stopped(result.destinationStopLine() == RecoveryEngine::destinationGoneLine
                           ? "Destinationen er ikke længere tilgængelig."
                           : "En mappe i gendannelsen er blevet udskiftet af en anden.");
    // The run went on with the files that fit: what it came to, and what
    // did not fit.
    case RecoveryOutcome::destinationFull:
        // The rest of failed, after noRoom is taken off, is reported as failures: for example,
        // failed 7 and noRoom 5 give "5 fik ikke plads …, 2 mislykkedes".
        return {danger, "Ikke alle filer fik plads",
                Fmt::number(result.recovered) + " filer gendannet uden fejl, " + Fmt::number(result.withErrors) +
                    " med ulæselige sektorer (udfyldt med nuller), " + Fmt::number(result.noRoom) +
                    " fik ikke plads på destinationen, " + Fmt::number(result.failed - result.noRoom) +
                    " mislykkedes" + notTried + foldersNotRead + "."};
    case RecoveryOutcome::sourceGone:
        return stopped("Kilden svarer ikke længere eller er blevet mindre.");
    // Why is the run's last failure line, listed below.
    case RecoveryOutcome::programError:
        return stopped("En fejl i programmet stoppede den.");
    case RecoveryOutcome::cancelled:
        // A user's stop is only a warning and names what got out and what was never tried, not the
        // failures.
        return {warning, "Gendannelsen blev stoppet", written + notTried + "."};
    case RecoveryOutcome::withRemarks:
        return {warning, "Færdig med bemærkninger",
                Fmt::number(result.recovered) + " filer gendannet uden fejl, " + Fmt::number(result.withErrors) +
                    " med ulæselige sektorer (udfyldt med nuller), " + Fmt::number(result.failed) + " mislykkedes" +
                    notTried + foldersNotRead + "."};
    // A whole run leaves the switch and falls to the success notice below, which states only the
    // count and the bytes.
    case RecoveryOutcome::whole:
        break;
    }
    return {static_cast<int>(Callout::Kind::success), "Færdig",
            Fmt::number(result.recovered) + " filer (" + formatBytes(result.bytes) + ") er gendannet."};
}

RecoverSheet::RecoverSheet(SessionPtr session, std::vector<FileNodePtr> nodes, std::string rootName, QWidget* parent)
    : QDialog(parent),
      session_(std::move(session)),
      nodes_(std::move(nodes)),
      rootName_(std::move(rootName)),
      job_(RecoveryJob::make()) {
    setWindowTitle(QStringLiteral("Gendan filer"));
    // Window-modal, so it blocks only its parent window while the sheet is open.
    setWindowModality(Qt::WindowModal);

    // 580 wide: the column is 532 inside the margins.
    SheetFrame frame = makeSheetFrame(this, 532, 16, "arrow.down.doc.fill", QStringLiteral("Gendan filer"),
                                      QStringLiteral("Tæller filer …"));
    QVBoxLayout* stack = frame.stack;
    // The pages are made children of the widget that holds the frame's stack.
    QWidget* body = stack->parentWidget();
    summaryLabel_ = frame.subtitle;

    // The order here is the page index that followJob and page() use: 0 setup, 1 progress, 2
    // result.
    pages_ = {makeSetupPage(body), makeProgressPage(body), makeResultPage(body)};
    for (QWidget* page : pages_) stack->addWidget(page);

    connect(chooseButton_, &QPushButton::clicked, this, &RecoverSheet::choose);
    // The three options are written into options_ as they toggle; start hands options_ to the job
    // unchanged.
    connect(keepFolders_, &QCheckBox::toggled, this, [this](bool on) { options_.keepFolderStructure = on; });
    connect(restoreDates_, &QCheckBox::toggled, this, [this](bool on) { options_.restoreDates = on; });
    connect(writeReport_, &QCheckBox::toggled, this, [this](bool on) { options_.writeReport = on; });
    connect(notices_, &DestinationNotices::changed, this, &RecoverSheet::updateButtons);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(recoverButton_, &QPushButton::clicked, this, &RecoverSheet::start);
    // Stop does not close the sheet: it cancels through the reporter, and the job's result then
    // moves the sheet on to the result page.
    connect(stopButton_, &QPushButton::clicked, this, [this] { job_->reporter->cancel(); });
    connect(job_.get(), &RecoveryJob::progressChanged, this, &RecoverSheet::showProgress);
    // Both the running and the result signals go to followJob, which works out the page from the
    // job itself.
    connect(job_.get(), &RecoveryJob::runningChanged, this, &RecoverSheet::followJob);
    connect(job_.get(), &RecoveryJob::resultChanged, this, &RecoverSheet::followJob);

    // followJob moves page_ from -1 to 0 and hides the other two pages. The count starts last, so
    // its answer arrives when every label already exists.
    updateDestination();
    updateButtons();
    followJob();
    beginCount();
}

RecoverSheet::~RecoverSheet() = default;

// The setup: where the files go and how, the warnings of the destination, the buttons.
QWidget* RecoverSheet::makeSetupPage(QWidget* body) {
    auto* setup = new QWidget(body);
    auto* setupStack = new QVBoxLayout(setup);
    setupStack->setContentsMargins(0, 0, 0, 0);
    setupStack->setSpacing(14);
    setupStack->addWidget(makeDestinationBox(setup));

    // The note names the folder as the engine will sanitize it, passed through visibleText for
    // display.
    note_ = textLabel(qs("Filerne lægges i en ny mappe med navnet \"" + visibleText(RecoveryEngine::sanitize(rootName_)) +
                         "\". Eksisterende filer overskrives aldrig."),
                      Style::font(Style::TextStyle::caption), Style::secondaryText(), setup);
    note_->setWordWrap(true);
    setupStack->addWidget(note_);

    notices_ = new DestinationNotices(
        "Vælg en anden placering",
        "Det kan ikke afgøres, om mappen ligger på den disk, du gendanner fra. Gendannelse dertil kan overskrive "
        "netop de data, du prøver at redde.",
        "Mappen ligger ikke på den disk, jeg gendanner fra", setup);
    setupStack->addWidget(notices_);

    // addSheetButtons returns the pair in the same order as its two labels.
    std::tie(cancelButton_, recoverButton_) =
        addSheetButtons(setupStack, setup, QStringLiteral("Annuller"), QStringLiteral("Gendan"));
    return setup;
}

QWidget* RecoverSheet::makeDestinationBox(QWidget* setup) {
    auto* box = new DestinationBox(QStringLiteral("Gem i:"), QStringLiteral("Ingen mappe valgt"),
                                   QStringLiteral("Vælg mappe …"), setup);
    destinationBox_ = box;
    destinationLabel_ = box->pathLabel();
    chooseButton_ = box->chooseButton();
    QVBoxLayout* boxStack = box->rows();
    keepFolders_ = new QCheckBox(QStringLiteral("Bevar mappestrukturen"), box);
    restoreDates_ = new QCheckBox(QStringLiteral("Gendan oprindelige datoer"), box);
    writeReport_ = new QCheckBox(QStringLiteral("Skriv en rapport (CSV) over alle gendannede filer"), box);
    // The boxes start from the defaults in options_, so the two stay in step before the user
    // touches them.
    keepFolders_->setChecked(options_.keepFolderStructure);
    restoreDates_->setChecked(options_.restoreDates);
    writeReport_->setChecked(options_.writeReport);
    boxStack->addWidget(keepFolders_);
    boxStack->addWidget(restoreDates_);
    boxStack->addWidget(writeReport_);
    return box;
}

// The copy while it runs: its progress, counts, the file being copied, the stop button.
QWidget* RecoverSheet::makeProgressPage(QWidget* body) {
    auto* running = new QWidget(body);
    auto* runStack = new QVBoxLayout(running);
    runStack->setContentsMargins(0, 0, 0, 0);
    runStack->setSpacing(12);
    progressBar_ = new QProgressBar(running);
    // A range of 1000 gives steps of a tenth of a percent; showProgress scales bytes to it.
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    runStack->addWidget(progressBar_);
    auto* counts = new QHBoxLayout;
    QFont callout = Style::font(Style::TextStyle::callout);
    countLabel_ = textLabel(QString(), callout, std::nullopt, running);
    bytesLabel_ = textLabel(QString(), callout, std::nullopt, running);
    counts->addWidget(countLabel_);
    counts->addStretch(1);
    counts->addWidget(bytesLabel_);
    runStack->addLayout(counts);
    auto* current = new PathLabel(running);
    current->setFont(Style::font(Style::TextStyle::caption));
    setTextColour(current, Style::secondaryText());
    currentFile_ = current;
    runStack->addWidget(currentFile_);
    auto* runButtons = new QHBoxLayout;
    runButtons->addStretch(1);
    stopButton_ = new QPushButton(QStringLiteral("Stop"), running);
    // Not auto-default, so pressing Enter never stops a running recovery.
    stopButton_->setAutoDefault(false);
    runButtons->addWidget(stopButton_);
    runStack->addLayout(runButtons);
    return running;
}

// The result, filled when it comes.
QWidget* RecoverSheet::makeResultPage(QWidget* body) {
    auto* done = new QWidget(body);
    resultStack_ = new QVBoxLayout(done);
    resultStack_->setContentsMargins(0, 0, 0, 0);
    resultStack_->setSpacing(12);
    return done;
}

int RecoverSheet::page() const { return page_; }

// Empty until a result with failures has been shown. Only direct QLabel children are collected,
// which are the failure lines.
std::vector<QLabel*> RecoverSheet::failureLabels() const {
    std::vector<QLabel*> labels;
    if (!failureList_) return labels;
    for (auto* label : failureList_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        labels.push_back(label);
    return labels;
}

// MARK: Counting

void RecoverSheet::beginCount() {
    // The QPointer lets a count that finishes after the sheet is gone be dropped.
    QPointer<RecoverSheet> sheet(this);
    SelectionCount::start(nodes_, FileNode::additions(), {}, [sheet](SelectionCount::Counted count) {
        if (sheet) sheet->setCounted(std::move(count));
    });
}

// A count that failed says so where the count goes; the sheet recovers all
// the same, without a free-space warning.
void RecoverSheet::setCounted(SelectionCount::Counted count) {
    // A failed count leaves summary_ empty, and validate then skips the space check. setCounted
    // does not re-check a folder chosen before the count arrived.
    summary_ = count.summary;
    summaryLabel_->setText(qs(summary_ ? Fmt::selection(*summary_) : count.failure));
    emit counted();
}

// MARK: Destination

void RecoverSheet::choose() {
    auto chosen = Panels::chooseFolder({"Vælg hvor filerne skal gemmes", "Vælg"});
    // A cancelled panel and an empty path both leave the current destination as it is.
    if (!chosen || chosen->empty()) return;
    validate(*chosen);
}

void RecoverSheet::validate(const fs::path& folder) {
    // The folder is taken and shown before it is checked, so a refused folder still appears. The
    // notices are cleared so the last folder's warnings do not carry over.
    destination_ = folder;
    updateDestination();
    notices_->clear();
    std::optional<fs::path> imageFile;
    // The image file is passed so that the folder is also compared with the image being read, when
    // the session has one.
    if (session_->imageURL()) imageFile = fs::path(*session_->imageURL());
    switch (Destination::forRecovery(folder, *session_->source, imageFile)) {
    case SourceOverlap::same:
        notices_->setProblem(
            "Mappen ligger på den disk, du gendanner fra. Gendannelse dertil kan overskrive netop de data, du "
            "prøver at redde.");
        // On the source disk the problem alone is shown, with no space check.
        return;
    case SourceOverlap::unknown:
        // Doubt does not end the check: the space warning can still follow it.
        notices_->showDoubt();
        break;
    case SourceOverlap::different:
        break;
    }
    if (!summary_) return;
    // shortOfSpace returns the free bytes only when they fall short of the selection's bytes.
    if (auto free = Destination::shortOfSpace(folder, summary_->bytes))
        notices_->setWarning("Der er kun " + formatBytes(*free) + " ledig plads, men filerne fylder " +
                             formatBytes(summary_->bytes) + ".");
}

void RecoverSheet::updateDestination() { destinationBox_->showPath(destination_); }

void RecoverSheet::updateButtons() {
    // Once a result exists the button stays off, so a sheet runs at most one recovery.
    recoverButton_->setEnabled(destination_ && notices_->allowsStart() && !job_->running() && !job_->result());
    // The notices and pages change height, so the sheet is resized each time.
    adjustSize();
}

// MARK: Running

void RecoverSheet::start() {
    // The same conditions as the button, because start can also be called directly.
    if (!destination_ || !notices_->allowsStart()) return;
    job_->start(nodes_, rootName_, session_->source, *destination_, options_);
}

void RecoverSheet::followJob() {
    // A result wins over running: a finished job shows its result even if the running flag lags.
    int wanted = job_->result() ? 2 : job_->running() ? 1 : 0;
    // The result page is built only once, since showResult adds widgets each time it runs.
    if (wanted == 2 && page_ != 2) showResult();
    // The progress page is refreshed on entry, so it never shows stale or empty counts.
    if (wanted == 1) showProgress();
    // Only the view shown takes room: the sheet is as high as that view.
    page_ = wanted;
    for (int i = 0; i < 3; ++i) pages_[size_t(i)]->setVisible(i == wanted);
    updateButtons();
}

void RecoverSheet::showProgress() {
    const RecoveryProgress& progress = job_->progress();
    // For example, 250 of 1000 bytes gives 250 on the bar, a quarter. A total of 0 shows 0 instead
    // of dividing by zero.
    progressBar_->setValue(progress.bytesTotal == 0
                               ? 0
                               : static_cast<int>(1000.0 * static_cast<double>(progress.bytesDone) /
                                                  static_cast<double>(progress.bytesTotal)));
    countLabel_->setText(qs(Fmt::number(progress.filesDone) + " af " + Fmt::number(progress.filesTotal) + " filer"));
    bytesLabel_->setText(qs(formatBytes(progress.bytesDone) + " af " + formatBytes(progress.bytesTotal)));
    // The cast holds because makeProgressPage creates currentFile_ as a PathLabel.
    static_cast<PathLabel*>(currentFile_)->setFullText(qs(visibleText(progress.currentFile)));
}

void RecoverSheet::showResult() {
    // Called only from followJob when a result is present, so dereferencing it is sound here.
    const RecoveryResult& result = *job_->result();
    QWidget* page = pages_[2];
    Outcome notice = outcome(result);
    outcome_ = new Callout(static_cast<Callout::Kind>(notice.kind), notice.title, notice.message, page);
    resultStack_->addWidget(outcome_);
    // The report is the one full list of what was left out: a report that is
    // not whole is said on its own, never among the failure lines.
    if (result.reportFailure) {
        reportCallout_ = new Callout(Callout::Kind::danger, "Rapporten er ikke fuldstændig",
                                     visibleText(*result.reportFailure), page);
        resultStack_->addWidget(reportCallout_);
    }

    if (!result.failures.empty()) {
        failureArea_ = new QScrollArea(page);
        failureArea_->setWidgetResizable(true);
        failureArea_->setFrameShape(QFrame::NoFrame);
        failureArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        failureArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Created without a parent; setWidget hands it to the scroll area.
        failureList_ = new QWidget;
        auto* lines = new QVBoxLayout(failureList_);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(3);
        QFont caption = Style::font(Style::TextStyle::caption);
        // At most shownFailures lines are listed: 350 failures show the first 200.
        size_t shown = std::min(result.failures.size(), shownFailures);
        for (size_t i = 0; i < shown; ++i) {
            auto* line = textLabel(qs(visibleText(result.failures[i])), caption, Style::secondaryText(), failureList_);
            line->setWordWrap(true);
            lines->addWidget(line);
        }
        lines->addStretch(1);
        failureArea_->setWidget(failureList_);
        failureArea_->setMaximumHeight(120);
        // A short list shows whole at its own height, and a longer one stops at 120 and scrolls.
        failureArea_->setMinimumHeight(std::min(120, failureList_->sizeHint().height()));
        resultStack_->addWidget(failureArea_);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (result.folder) {
        revealButton_ = new QPushButton(QStringLiteral("Vis i filhåndtering"), page);
        revealButton_->setAutoDefault(false);
        // The folder is copied into the lambda, so the button does not depend on the result living
        // on.
        connect(revealButton_, &QPushButton::clicked, this,
                [folder = *result.folder] { Panels::showInFileManager(folder.string()); });
        buttons->addWidget(revealButton_);
    }
    closeButton_ = new QPushButton(QStringLiteral("Luk"), page);
    closeButton_->setDefault(true);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(closeButton_);
    resultStack_->addLayout(buttons);
    // Focus goes to the default "Luk", so Enter closes the finished sheet.
    closeButton_->setFocus();
}

// Covers both Escape and the "Annuller" button.
void RecoverSheet::reject() {
    // The running recovery offers no way out but "Stop".
    if (job_->running()) return;
    QDialog::reject();
}

void RecoverSheet::closeEvent(QCloseEvent* event) {
    // A close from the window frame is refused the same way while the job runs.
    if (job_->running()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace sovanta::app
