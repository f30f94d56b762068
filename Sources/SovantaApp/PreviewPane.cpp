/*
 * Shows one page for the current selection: an empty page when nothing is selected, a page for
 * several nodes with their count and the recovery summary, or a SingleFilePreview made for one
 * node. A SingleFilePreview is a scroll area holding a stacked preview area (image, viewer of a
 * temporary copy, spinner, folder summary or placeholder), the name and path, a slot for one
 * notice, a grid of details and a row of actions. load() takes a fresh ticket and queues
 * background work that either decodes a thumbnail or makes a temporary copy through
 * Preview::makeCopy. Results come back to the main thread through apply(), which drops any result
 * whose ticket is no longer current, and refresh() then picks the widget to show.
 */
#include "SovantaApp/PreviewPane.h"

#include <algorithm>
#include <cmath>

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Preview.h"
#include "SovantaApp/QuickLookView.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::app {

namespace {

// Name, path and detail values use this so their text can be selected and copied; the I-beam
// cursor shows that it can be.
QLabel* selectableLabel(const QString& text, const QFont& font, std::optional<QColor> colour, QWidget* parent) {
    auto* label = textLabel(text, font, colour, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

// A button in the accent colour, the one action a region leads with.
template <class Button = QPushButton>
Button* prominentButton(const QString& text, const std::string& symbol, QWidget* parent) {
    // Button is a template parameter so ActionButton can get the same look; auto-default is off so
    // the button never becomes the one that Return presses.
    auto* button = new Button(text, parent);
    button->setIcon(Style::symbolPixmap(symbol, 16, QColor(Qt::white)));
    QPalette p = button->palette();
    p.setColor(QPalette::Button, Style::accent());
    p.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(p);
    button->setAutoDefault(false);
    return button;
}

// Auto-default is off here too, for the same reason as in prominentButton.
QPushButton* plainButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    return button;
}

// The preview area's ground: a rounded rectangle of the secondary colour at
// 7 % that clips its content to its shape.
class PreviewGround : public QWidget {
public:
    explicit PreviewGround(QWidget* parent) : QWidget(parent) {}

protected:
    // The fill is the secondary text colour faded to 0.07, drawn with a radius of 12 to match the
    // mask set in resizeEvent.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Style::faded(Style::secondaryText(), 0.07));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    // The mask is rebuilt on every resize so that children such as the viewer are cut to the
    // rounded shape; without it they would paint over the corners.
    void resizeEvent(QResizeEvent*) override {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
};

// A centred column that fills its parent.
QVBoxLayout* centredColumn(QWidget* page, int spacing) {
    // The stretch added here, together with the final stretch each caller adds, centres the
    // column's widgets vertically on the page.
    auto* column = new QVBoxLayout(page);
    column->setSpacing(spacing);
    column->addStretch(1);
    return column;
}

// Adds the widget with no stretch, centred horizontally.
void centre(QVBoxLayout* column, QWidget* widget) { column->addWidget(widget, 0, Qt::AlignHCenter); }

}  // namespace

// MARK: PreviewPane

std::function<void(const std::string& path)>& PreviewPane::openFileHook() {
    // A static default that opens the file with the desktop's default application; because a
    // reference is returned, callers can replace it.
    static std::function<void(const std::string&)> hook = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)));
    };
    return hook;
}

// Builds only the two fixed pages; a page for one node is created in setNodes for each node that
// is shown.
PreviewPane::PreviewPane(SessionPtr session, RecoverRequest onRecover, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), onRecover_(std::move(onRecover)) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    // Nothing selected.
    empty_ = new QWidget(this);
    {
        auto* column = centredColumn(empty_, 8);
        centre(column, new SymbolView("eye", Style::secondaryText(), 44, 40, empty_));
        auto* title = textLabel(QStringLiteral("Intet markeret"), Style::font(Style::TextStyle::title2, QFont::DemiBold),
                                std::nullopt, empty_);
        // Object names let these labels be found with findChild.
        title->setObjectName(QStringLiteral("emptyTitle"));
        centre(column, title);
        auto* description =
            textLabel(QStringLiteral("Markér en fil for at se en forhåndsvisning og detaljer."),
                      Style::font(Style::TextStyle::callout), Style::secondaryText(), empty_);
        description->setObjectName(QStringLiteral("emptyDescription"));
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignHCenter);
        column->addWidget(description);
        column->addStretch(1);
    }
    stack_->addWidget(empty_);

    // Several selected.
    several_ = new QWidget(this);
    {
        auto* column = centredColumn(several_, 14);
        centre(column, new SymbolView("doc.on.doc", Style::secondaryText(), 44, 44, several_));
        severalCount_ = textLabel(QString(), Style::font(Style::TextStyle::headline, QFont::DemiBold), std::nullopt,
                                  several_);
        // The count and the line under it wrap in a narrow pane, centred,
        // rather than run past its edge.
        severalBytes_ = textLabel(QString(), Style::font(Style::TextStyle::body), Style::secondaryText(), several_);
        // Both labels wrap and are centred, so a long count or summary stays inside a narrow pane.
        for (QLabel* label : {severalCount_, severalBytes_}) {
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignHCenter);
            column->addWidget(label);
        }
        severalRecover_ = prominentButton(QStringLiteral("Gendan markerede …"), "arrow.down.doc.fill", several_);
        centre(column, severalRecover_);
        column->addStretch(1);
        // nodes_ is read when the button is clicked, so it hands over the selection as it is at
        // that moment.
        connect(severalRecover_, &QPushButton::clicked, this, [this] {
            if (onRecover_) onRecover_(nodes_);
        });
    }
    stack_->addWidget(several_);
    // The pane starts on the empty page.
    stack_->setCurrentWidget(empty_);
}

void PreviewPane::setNodes(std::vector<FileNodePtr> nodes) {
    // Null entries are removed before counting, so one real node among nulls is treated as a
    // single selection.
    std::erase(nodes, nullptr);
    nodes_ = std::move(nodes);
    summary_.reset();
    countFailure_.clear();
    if (nodes_.size() == 1) {
        // The preview is the node's own: the same node keeps it, another gets a fresh one.
        if (single_ && single_->node()->id == nodes_.front()->id) {
            stack_->setCurrentWidget(single_);
            return;
        }
        // The fresh view is added and made current before the old one is dropped, so the stack
        // never falls back to another page in between.
        auto* fresh = new SingleFilePreview(session_, nodes_.front(), onRecover_, this);
        stack_->addWidget(fresh);
        stack_->setCurrentWidget(fresh);
        dropSingle();
        single_ = fresh;
        return;
    }
    // Zero nodes or several: any single-node view is dropped.
    dropSingle();
    if (nodes_.empty()) {
        stack_->setCurrentWidget(empty_);
        return;
    }
    // summary_ was reset and countFailure_ cleared above, so the line under the count stays empty
    // until setSummary delivers the figures.
    showSeveral();
}

void PreviewPane::dropSingle() {
    // Nothing to drop when no single-node view exists.
    if (!single_) return;
    // Later, as the preview may be the sender of the call that led here.
    stack_->removeWidget(single_);
    // leave() expires the view's loads, so results still queued for it are discarded; deleteLater
    // defers the deletion, and single_ is cleared at once.
    single_->leave();
    single_->hide();
    single_->deleteLater();
    single_ = nullptr;
}

void PreviewPane::setSummary(const std::optional<RecoverySelection>& summary, std::string failure) {
    // Stored even while fewer than two nodes are shown, but only the several-nodes page displays
    // it.
    summary_ = summary;
    countFailure_ = std::move(failure);
    if (nodes_.size() >= 2) showSeveral();
}

// The nodes' own sizes say nothing of what a folder holds: the line under
// the count is the recovery sheet's, files and bytes a recovery would write.
void PreviewPane::showSeveral() {
    severalCount_->setText(qs(Fmt::number(static_cast<int64_t>(nodes_.size())) + " elementer markeret"));
    // Shows the recovery summary when there is one, otherwise the failure text, which may be
    // empty.
    severalBytes_->setText(summary_ ? qs(Fmt::selection(*summary_)) : qs(countFailure_));
    stack_->setCurrentWidget(several_);
}

// MARK: SingleFilePreview

std::optional<uint64_t> SingleFilePreview::sectorJumpOffset(const FileNode& node, int64_t sectorSize) {
    // Rounds the node's first offset down to the start of its sector: offset 5000 with 512-byte
    // sectors gives 5000 - 392 = 4608. With no offset the result is none; with a sector size of
    // zero or less the offset is returned unchanged.
    auto offset = firstOffset(node);
    if (!offset) return std::nullopt;
    if (sectorSize <= 0) return offset;
    return *offset - *offset % static_cast<uint64_t>(sectorSize);
}

// Builds the parts from top to bottom in this order: preview area, name and path, notice slot,
// details, actions. It then refreshes the preview and starts an automatic load.
SingleFilePreview::SingleFilePreview(SessionPtr session, FileNodePtr node, RecoverRequest onRecover,
                                     QWidget* parent)
    : QScrollArea(parent), session_(std::move(session)), node_(std::move(node)), onRecover_(std::move(onRecover)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(this);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);

    buildPreviewArea(column);

    // Name and path.
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    name_ = selectableLabel(qs(visibleText(node_->name)), Style::font(Style::TextStyle::headline, QFont::DemiBold), std::nullopt,
                            content);
    path_ = selectableLabel(qs(visibleText(node_->path())), Style::font(Style::TextStyle::caption), Style::secondaryText(), content);
    names->addWidget(name_);
    names->addWidget(path_);
    column->addLayout(names);

    // An empty layout between the names and the details, so refreshNotice always has a fixed place
    // for its one callout.
    noticeSlot_ = new QVBoxLayout;
    noticeSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(noticeSlot_);
    refreshNotice();

    buildDetails(column);
    buildActions(column);
    column->addStretch(1);
    setWidget(content);
    // Neither the viewport nor the content fills its background, so the pane's own background
    // shows through.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    // refresh first shows the placeholder or folder summary; load then switches to the spinner
    // when it actually starts.
    refresh();
    load(false);
}

// Leaving on destruction means results that arrive later are ignored.
SingleFilePreview::~SingleFilePreview() { leave(); }

// Expiring the tickets makes apply reject every pending result and makes the queued work's wanted
// check fail.
void SingleFilePreview::leave() { loads_->expire(); }

void SingleFilePreview::buildPreviewArea(QVBoxLayout* column) {
    // The ground has a fixed height of 260 and widens with the pane.
    auto* ground = new PreviewGround(column->parentWidget());
    ground->setFixedHeight(260);
    ground->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    area_ = new QStackedLayout(ground);
    area_->setContentsMargins(0, 0, 0, 0);

    // The area stacks the image, the viewer and the spinner, then either a folder summary or a
    // placeholder; refresh chooses among them.
    imageView_ = new FittedImage({}, ground);
    area_->addWidget(imageView_);

    quickLook_ = new QuickLookView(ground);
    area_->addWidget(quickLook_);
    // A copy that no viewer can show leaves the placeholder in its place.
    connect(quickLook_, &QuickLookView::shown, this, &SingleFilePreview::viewerShown);

    loadingView_ = new QWidget(ground);
    {
        auto* col = centredColumn(loadingView_, 8);
        // The shared spinner, at the size of a regular indicator.
        auto* spinner = new Spinner(loadingView_);
        spinner->setFixedSize(24, 24);
        centre(col, spinner);
        centre(col, textLabel(QStringLiteral("Indlæser forhåndsvisning …"), Style::font(Style::TextStyle::callout),
                              Style::secondaryText(), loadingView_));
        col->addStretch(1);
    }
    area_->addWidget(loadingView_);

    // A folder gets a summary of counts and bytes; a file gets a placeholder with its symbol.
    if (node_->isDirectory) {
        folderSummary_ = new QWidget(ground);
        auto* col = centredColumn(folderSummary_, 8);
        centre(col, new SymbolView(symbol(*node_), Style::accent(), 60, 54, folderSummary_));
        QFont body = Style::font(Style::TextStyle::body);
        folderCounts_ = textLabel(QString(), body, Style::secondaryText(), folderSummary_);
        folderCounts_->setObjectName(QStringLiteral("folderCounts"));
        centre(col, folderCounts_);
        folderBytes_ = textLabel(QString(), body, Style::secondaryText(), folderSummary_);
        folderBytes_->setObjectName(QStringLiteral("folderBytes"));
        centre(col, folderBytes_);
        col->addStretch(1);
        area_->addWidget(folderSummary_);
        refreshFolderSummary();
        // A scan that adds to the tree may add below this folder.
        if (session_)
            connect(session_.get(), &Session::treeVersionChanged, this, &SingleFilePreview::refreshFolderSummary);
    } else {
        placeholder_ = new QWidget(ground);
        auto* col = centredColumn(placeholder_, 10);
        centre(col, new SymbolView(symbol(*node_), Style::secondaryText(), 60, 54, placeholder_));
        // The manual button appears only for sizes above automaticLimit and up to copyLimit (512
        // MiB). Larger files get the too-large label; smaller ones get neither, because load()
        // copies them without being asked.
        if (node_->size > automaticLimit && node_->size <= Preview::copyLimit) {
            manualLoad_ = plainButton(qs("Vis forhåndsvisning (" + formatBytes(node_->size) + ")"), placeholder_);
            centre(col, manualLoad_);
            // A forced load skips the automaticLimit check in the background work.
            connect(manualLoad_, &QPushButton::clicked, this, [this] { load(true); });
        } else if (node_->size > Preview::copyLimit) {
            tooLarge_ = textLabel(QStringLiteral("For stor til forhåndsvisning"), Style::font(Style::TextStyle::caption),
                                  Style::secondaryText(), placeholder_);
            centre(col, tooLarge_);
        }
        col->addStretch(1);
        area_->addWidget(placeholder_);
    }
    column->addWidget(ground);
}

void SingleFilePreview::refreshFolderSummary() {
    // Kept on the folder as the session adds to the tree: no walk.
    const auto& totals = node_->keptTotals();
    folderCounts_->setText(qs(Fmt::number(totals.files) + " filer · " + Fmt::number(totals.folders) + " mapper"));
    folderBytes_->setText(qs(formatBytes(totals.bytes)));
}

void SingleFilePreview::buildDetails(QVBoxLayout* column) {
    auto* parent = column->parentWidget();
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(7);
    grid->setColumnStretch(1, 1);
    QFont font = Style::font(Style::TextStyle::callout);

    // The row index is the number of rows already added, so rows appear in call order; rows_ keeps
    // every pair for details().
    auto addRow = [&](const char* label, QWidget* value) {
        int row = static_cast<int>(rows_.size());
        auto* name = textLabel(QString::fromUtf8(label), font, Style::secondaryText(), parent);
        grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
        rows_.emplace_back(name, value);
    };
    // Detail values do not wrap, so each stays on one line.
    auto addText = [&](const char* label, const std::string& value, std::optional<QColor> colour = std::nullopt) {
        auto* text = selectableLabel(qs(value), font, colour, parent);
        text->setWordWrap(false);
        addRow(label, text);
    };

    const FileNode& node = *node_;
    // A folder's own size says nothing about its contents, so it shows the missing marker instead.
    if (node.isDirectory)
        addText("Størrelse", Fmt::missing);
    else
        addText("Størrelse",
                formatBytes(node.size) + " (" + Fmt::number(static_cast<int64_t>(node.size)) + " bytes)");
    addText("Ændret", Fmt::date(node.modified));
    addText("Oprettet", Fmt::date(node.created));
    addText("Status", label(node.status), Style::statusColour(node.status));
    if (!node.isDirectory) {
        // The chance value is a dot plus a label; the label is named "value" so details() can find
        // it inside the composite widget.
        auto* chance = new QWidget(parent);
        auto* row = new QHBoxLayout(chance);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(5);
        row->addWidget(new Dot(Style::chanceColour(node.recoverability), chance), 0, Qt::AlignVCenter);
        auto* text = selectableLabel(qs(label(node.recoverability)), font, std::nullopt, chance);
        text->setWordWrap(false);
        text->setObjectName(QStringLiteral("value"));
        row->addWidget(text);
        addRow("Chance", chance);
        auto offset = firstOffset(node);
        // Shown only when the source has a positive sector size; integer division gives the
        // sector, so offset 5000 with 512-byte sectors shows sector 9.
        if (offset && session_ && session_->source && session_->source->sectorSize > 0)
            addText("Placering", "sektor " + Fmt::number(static_cast<int64_t>(
                                                 *offset / static_cast<uint64_t>(session_->source->sectorSize))));
        int64_t fragments = fragmentCount(node);
        // Fragments are listed only when there are two or more.
        if (fragments >= 2) addText("Fragmenter", Fmt::number(fragments));
        // Data held as ResidentData gets its own location row.
        if (std::holds_alternative<ResidentData>(node.data)) addText("Placering", "Inde i MFT-posten");
    }
    // An fsID of 0 adds no row.
    if (node.fsID != 0) addText("Id", std::to_string(node.fsID));
    column->addLayout(grid);
}

void SingleFilePreview::buildActions(QVBoxLayout* column) {
    auto* parent = column->parentWidget();
    // The buttons go on in a second line where the pane is too narrow for one.
    auto* row = new FlowRow(8, 8);
    recover_ = prominentButton<ActionButton>(
        node_->isDirectory ? QStringLiteral("Gendan mappe …") : QStringLiteral("Gendan …"), "arrow.down.doc.fill",
        parent);
    connect(recover_, &QPushButton::clicked, this, [this] {
        // Recovers just this node, wrapped in a list of one.
        if (onRecover_) onRecover_({node_});
    });
    row->addWidget(recover_);
    // The Sectors button exists only when the node has a first offset, which jumpToSectors needs.
    if (firstOffset(*node_)) {
        sectors_ = new ActionButton(QStringLiteral("Sektorer"), parent);
        connect(sectors_, &QPushButton::clicked, this, &SingleFilePreview::jumpToSectors);
        row->addWidget(sectors_);
    }
    // refresh controls the visibility of this button; a click does nothing unless a copy path is
    // set.
    open_ = new ActionButton(QStringLiteral("Åbn"), parent);
    open_->setHelp(QStringLiteral("Åbn den midlertidige kopi i standardprogrammet"));
    connect(open_, &QPushButton::clicked, this, [this] {
        if (quickLookURL_) PreviewPane::openFileHook()(*quickLookURL_);
    });
    row->addWidget(open_);
    column->addLayout(row);
}

void SingleFilePreview::jumpToSectors() {
    // No session or no source means there is no sector view to jump to.
    if (!session_ || !session_->source) return;
    auto offset = sectorJumpOffset(*node_, session_->source->sectorSize);
    if (!offset) return;
    // The offset is set before the tab is switched.
    session_->setSectorOffset(*offset);
    session_->setTab(SessionTab::sectors);
}

void SingleFilePreview::refreshNotice() {
    // The previous callout is deleted first, so at most one is shown at a time.
    if (notice_) {
        delete notice_;
        notice_ = nullptr;
    }
    // Order of precedence: a damaged picture, a picture too large, a copy problem, a file the
    // viewer could not show, then the node's own note. Only the first that applies is shown.
    if (broken_) {
        notice_ = new Callout(Callout::Kind::warning, "Billedet kunne ikke afkodes",
                              "Filen er sandsynligvis beskadiget eller delvist overskrevet.", widget());
    } else if (pictureTooLarge_) {
        notice_ = new Callout(Callout::Kind::info, "Billedet er for stort til at blive vist",
                              "Det siger intet om filen, som kan gendannes som andre filer.", widget());
    } else if (!copyProblem_.empty()) {
        notice_ = new Callout(Callout::Kind::warning, "Forhåndsvisningen kunne ikke laves", copyProblem_, widget());
    } else if (couldNotShow_) {
        // The wording depends on whether the viewer tried and failed or has no view of this file
        // type.
        notice_ = new Callout(Callout::Kind::info, "Filen kunne ikke vises",
                              quickLook_->failed()
                                  ? "Forhåndsvisningen kunne ikke åbne den. Kopien kan åbnes i standardprogrammet med Åbn."
                                  : "Der er ingen forhåndsvisning af denne filtype. Kopien kan åbnes i "
                                    "standardprogrammet med Åbn.",
                              widget());
    } else if (node_->note) {
        // The note is a warning when the node's recoverability is poor, and information otherwise.
        notice_ = new Callout(node_->recoverability == Recoverability::poor ? Callout::Kind::warning
                                                                           : Callout::Kind::info,
                              "Bemærkning", *node_->note, widget());
    }
    // Shown at once: a child added to a shown widget would otherwise wait
    // for a later turn of the event loop to appear.
    if (notice_) {
        // The callout is shown explicitly so it appears right away.
        noticeSlot_->addWidget(notice_);
        notice_->show();
    }
}

void SingleFilePreview::viewerShown() {
    // refresh first, so the area reflects the viewer's new kind before the notice is decided.
    refresh();
    // A file the viewer could not show says so; one of a kind it has no
    // view of only when the person asked for it with the button.
    const bool notShown = quickLookURL_ && quickLook_->kind() == QuickLookView::Kind::other &&
                          (quickLook_->failed() || forced_);
    // The notice is rebuilt only when the result changes.
    if (notShown == couldNotShow_) return;
    couldNotShow_ = notShown;
    refreshNotice();
}

// Whichever widget refresh last made current.
QWidget* SingleFilePreview::previewContent() const { return area_->currentWidget(); }

// Reads the text back from each detail row, in the order the rows were added. A composite row is
// searched for its child named "value"; a row with no label gives an empty string.
std::vector<std::pair<std::string, std::string>> SingleFilePreview::details() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, value] : rows_) {
        auto* text = qobject_cast<QLabel*>(value);
        if (!text) text = value->findChild<QLabel*>(QStringLiteral("value"));
        out.emplace_back(name->text().toStdString(), text ? text->text().toStdString() : std::string());
    }
    return out;
}

void SingleFilePreview::refresh() {
    QWidget* shown = nullptr;
    // A viewer of kind other cannot show the copy, so a copy it holds is skipped and the area
    // falls back to the spinner or placeholder.
    bool viewerHasNothing = quickLook_->kind() == QuickLookView::Kind::other;
    // Precedence: the decoded image, then the viewer with the copy, then the spinner while
    // loading, then the folder summary or placeholder.
    if (image_) {
        imageView_->setImage(*image_);
        shown = imageView_;
    } else if (quickLookURL_ && !viewerHasNothing) {
        quickLook_->setURL(*quickLookURL_);
        shown = quickLook_;
    } else if (loading_) {
        shown = loadingView_;
    } else {
        shown = node_->isDirectory ? folderSummary_ : placeholder_;
    }
    area_->setCurrentWidget(shown);
    // Open is offered only when a temporary copy path exists.
    open_->setVisible(quickLookURL_.has_value());
    // Once the copy is made, asking for it again would show the same.
    if (manualLoad_) manualLoad_->setVisible(!quickLookURL_);
}

void SingleFilePreview::apply(Ticket::Token load, const std::function<void()>& change) {
    // Results from a superseded load, or from one made after leave(), are dropped here before they
    // touch the view.
    if (!loads_->isCurrent(load)) return;
    change();
    refresh();
    emit stateChanged();
}

void SingleFilePreview::load(bool force) {
    const FileNode& node = *node_;
    // Folders and empty files are never loaded, and nothing is loaded without a source.
    if (node.isDirectory || node.size == 0) return;
    if (!session_ || !session_->source) return;
    // Taking the next ticket makes every earlier load of this view stale.
    const Ticket::Token load = loads_->next();
    // forced_ stays true once set, so viewerShown still treats the load as asked for after later
    // automatic loads.
    forced_ = forced_ || force;
    loading_ = true;
    refresh();
    emit stateChanged();

    // The work holds the node (a view shows one node for its life) and the
    // source; its result is applied only to this view while it lives, and
    // only when no newer load has started.
    QPointer<SingleFilePreview> self(this);
    FileNodePtr startedFor = node_;
    DiskSourcePtr source = session_->source;
    // Every change from the work is sent to the main thread and passed through apply with this
    // load's ticket.
    auto accept = [self, load](std::function<void(SingleFilePreview&)> change) {
        onMain(self, [load, change = std::move(change)](SingleFilePreview& view) {
            view.apply(load, [&view, &change] { change(view); });
        });
    };
    // The picture the user selected comes first on the queue; it is wanted
    // while this view shows the node and no newer load has begun.
    auto wanted = [loads = loads_, load] { return loads->isCurrent(load); };
    Background::addPreviewWork({Background::Turn::selection, wanted,
                                [accept, startedFor, source, force](const Background::Interruptions& interruptions) {
        // Files with a thumbnail extension are decoded first; a decoded image ends the work
        // without making a copy.
        if (Preview::hasThumbnailExtension(*startedFor)) {
            auto decoded = Preview::thumbnail(*startedFor, *source, previewPixels, interruptions);
            // When runsAgain gives a result for the cut, that result is returned so the queue can
            // run the work again.
            if (auto again = Preview::runsAgain(decoded.cut)) return *again;
            // A stopped decode ends the work without changing the view.
            if (decoded.cut == Preview::Decoded::Cut::stopped) return Background::Ran::done;
            if (auto& image = decoded.image) {
                accept([image = std::move(image)](SingleFilePreview& view) {
                    view.image_ = image;
                    view.loading_ = false;
                });
                return Background::Ran::done;
            }
            // When no image came, the verdict sets the damaged and too-large flags, and the work
            // then goes on to the copy so the viewer may still show the file.
            const Preview::Verdict verdict = Preview::verdict(startedFor->id);
            bool broken = verdict == Preview::Verdict::damaged;
            bool tooLarge = verdict == Preview::Verdict::tooLarge;
            accept([broken, tooLarge](SingleFilePreview& view) {
                // Nothing changes when both flags already match, so the notice is not rebuilt.
                if (broken == view.broken_ && tooLarge == view.pictureTooLarge_) return;
                view.broken_ = broken;
                view.pictureTooLarge_ = tooLarge;
                view.refreshNotice();
            });
        }
        // Without force, files above automaticLimit stop here: loading ends and the placeholder
        // with its button stays.
        if (!force && startedFor->size > automaticLimit) {
            accept([](SingleFilePreview& view) { view.loading_ = false; });
            return Background::Ran::done;
        }
        // Checked before the blocking copy, so work that is no longer wanted makes no copy.
        if (!interruptions.stillWanted()) return Background::Ran::done;
        // Gives either a path or a problem in words; the path may be none.
        auto copy = Preview::makeCopy(*startedFor, *source);
        accept([copy = std::move(copy)](SingleFilePreview& view) {
            view.quickLookURL_ = copy.path;
            view.loading_ = false;
            // The notice is rebuilt only when the problem text changed.
            if (view.copyProblem_ != copy.problem) {
                view.copyProblem_ = copy.problem;
                view.refreshNotice();
            }
        });
        return Background::Ran::done;
    }, {}, [accept](const std::string& reason) {
        // A reason from the queue's failure callback is shown as a copy problem, with a full stop
        // added.
        accept([reason](SingleFilePreview& view) {
            view.loading_ = false;
            view.copyProblem_ = reason + ".";
            view.refreshNotice();
        });
    }});
}

}  // namespace sovanta::app
