/*
 * Reusable Qt building blocks for the app's pages: helpers that keep tooltips and alerts as
 * literal text, labels that elide or shrink to their width, a centred page column, small painted
 * widgets (symbols, swatches, images, a spinner, dots, badges), a button that moves cut text into
 * its tooltip, a wrapping flow layout, and cards, stat tiles and callouts. Most painted widgets
 * draw their ground through the shared fillRounded and roundedPath helpers, with fonts, colours
 * and symbol pixmaps from Style. PartitionBar keeps the segments and the disk total. Its inner
 * BarView asks it for segment rectangles at every paint and tooltip, so they follow the bar's
 * current width. FlowLegend re-deals its cells into grid columns whenever a resize changes how
 * many columns fit.
 */
#include "SovantaApp/Components.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QTextDocument>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace sovanta::app {

// MARK: Drawing helpers

QString plainToolTip(const QString& text) {
    // Text that Qt would not take for rich text is returned unchanged. Anything that might be,
    // such as "a<b>c", is HTML-escaped and wrapped in a pre-wrap paragraph, so the tooltip shows
    // it literally and keeps its spaces and line breaks.
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// Turns every label in the alert to plain text. Labels that show a pixmap, the alert's icon, are
// left untouched.
void showPlainText(QMessageBox* alert) {
    alert->setTextFormat(Qt::PlainText);
    for (QLabel* label : alert->findChildren<QLabel*>())
        if (label->pixmap().isNull()) label->setTextFormat(Qt::PlainText);
    // The alert is as wide as its informative text's longest line, up to a
    // width that any screen holds: a message with a path stands on one line
    // where it fits, rather than broken after the path's leading slash; a
    // longer one wraps, a path in it at its separators.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        // Cap on the informative label's minimum width in pixels. Lines measured at 450 and 720
        // give min(721, 600) = 600, so the longer line wraps.
        constexpr int widest = 600;
        const QFontMetrics metrics(informative->font());
        int longest = 0;
        for (const QString& line : alert->informativeText().split(QLatin1Char('\n')))
            longest = std::max(longest, metrics.horizontalAdvance(line));
        // One pixel is added beyond the longest measured advance.
        informative->setMinimumWidth(std::min(longest + 1, widest));
    }
}

// Only the WindowText role changes, which labels and plain frame lines draw with. Other roles keep
// whatever the widget had.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The label never interprets markup. Without a colour it keeps the palette it inherits.
QLabel* textLabel(const QString& text, const QFont& font, std::optional<QColor> colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    if (colour) setTextColour(label, *colour);
    return label;
}

// Returns the layout the caller fills. The page widget passes to the scroll area through
// setWidget. The area resizes the page to its own width and never scrolls sideways.
QVBoxLayout* makePageColumn(QScrollArea* area, int maxWidth, int margin, int spacing) {
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setBackgroundRole(QPalette::Window);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(margin, margin, margin, margin);
    auto* column = new QWidget(page);
    // The column grows with the window only up to maxWidth. The trailing stretch then takes the
    // extra width.
    column->setMaximumWidth(maxWidth);
    // The rest of the width stays empty.
    outer->addWidget(column, 1, Qt::AlignTop);
    outer->addStretch(0);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    area->setWidget(page);
    return stack;
}

// An Ignored horizontal policy lets layouts make the label narrower than its text. fit() then
// elides the text to whatever width it gets.
PathLabel::PathLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The full text is kept apart from the shown text, so re-eliding after a resize always starts from
// the whole string. The tooltip always carries the full text. updateGeometry is needed because
// sizeHint depends on full_.
void PathLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(plainToolTip(text));
    fit();
    updateGeometry();
}

QSize PathLabel::sizeHint() const {
    // The preferred width is that of the full, unelided text, plus one pixel.
    return {fontMetrics().horizontalAdvance(full_) + 1, QLabel::sizeHint().height()};
}

// 40 px matches the smallest width fit() elides to.
QSize PathLabel::minimumSizeHint() const { return {40, QLabel::minimumSizeHint().height()}; }

void PathLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void PathLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes the metrics, so the shown text is elided again.
    if (event->type() == QEvent::FontChange) fit();
}

// Elides to at least 40 px, so a label not yet laid out, at width 0, still shows some text rather
// than none.
void PathLabel::fit() { setText(fontMetrics().elidedText(full_, mode_, std::max(width(), 40))); }

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // A plain HLine frame draws with the WindowText colour, so this is what colours the one-pixel
    // line.
    setTextColour(line, Style::separator());
    return line;
}

namespace {

// A rounded rectangle with smoothed corners, inset by half a line so that a
// border of that width lies inside the edge.
QPainterPath roundedPath(const QRectF& rect, double radius, double lineWidth = 0) {
    // Insetting by half the line width keeps a stroke centred on the path inside the rectangle.
    // With a 100 px wide rect and a 1 px line, the path runs from 0.5 to 99.5, and the stroke
    // covers 0 to 100.
    QRectF r = rect.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                 std::optional<QColor> border = std::nullopt) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The fill is drawn without a pen, so its edge is the rect itself. The optional border follows
    // as a separate 1 px stroke on the inset path.
    painter.drawPath(roundedPath(rect, radius));
    if (border) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(*border, 1));
        painter.drawPath(roundedPath(rect, radius, 1));
    }
}

// A label that wraps onto as many lines as its text needs.
QLabel* makeWrappingLabel(const QString& text, const QFont& font, std::optional<QColor> colour, QWidget* parent) {
    QLabel* label = textLabel(text, font, colour, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// MARK: SymbolView

SymbolView::SymbolView(std::string symbol, QColor colour, int side, int glyph, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), colour_(colour), glyph_(glyph > 0 ? glyph : side) {
    // The widget is a fixed square. When glyph is zero or less, glyph_ falls back to side, so the
    // symbol fills it.
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPixmap pixmap = Style::symbolPixmap(symbol_, glyph_, colour_);
    // Centres the glyph in the widget. A 20 px side with a 16 px glyph puts the pixmap's corner at
    // (2, 2).
    QPointF corner((width() - glyph_) / 2.0, (height() - glyph_) / 2.0);
    painter.drawPixmap(corner, pixmap);
}

// MARK: Swatch and FittedImage

Swatch::Swatch(QColor colour, double radius, QWidget* parent) : QWidget(parent), colour_(colour), radius_(radius) {
    // Fixed at 10 by 10 whatever the radius. The colour and radius only affect painting.
    setFixedSize(10, 10);
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    fillRounded(painter, rect(), radius_, colour_);
}

FittedImage::FittedImage(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {}

void FittedImage::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void FittedImage::paintEvent(QPaintEvent*) {
    // An 8 px margin is kept on all sides. A null image, or a widget 16 px or smaller in either
    // direction, paints nothing.
    QRectF box = QRectF(rect()).adjusted(8, 8, -8, -8);
    if (image_.isNull() || box.width() <= 0 || box.height() <= 0) return;
    // Scaled to fit while keeping its aspect ratio, then centred. A 200x100 image in an 84x84 box
    // becomes 84x42, starting 21 px below the box top.
    QSizeF size = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatio);
    QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                  size.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image_);
}

// MARK: Spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(16, 16);
    // Each 80 ms tick turns the arc 30 degrees, so a full turn takes 12 ticks, about a second.
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

// The timer runs only while the spinner is shown, so hidden spinners cost no repaints.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }

void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Style::secondaryText(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are in sixteenths of a degree. The negative start makes the arc turn clockwise
    // as angle_ grows, and the 270-degree sweep leaves a quarter-turn gap.
    painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
}

// MARK: ActionButton

ActionButton::ActionButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // Without autoDefault, the button does not become a dialog's default button when it takes
    // focus, so Enter does not press it.
    setAutoDefault(false);
}

void ActionButton::setHelp(const QString& help) {
    help_ = help;
    refreshToolTip();
}

// Width the style adds around the content, measured with the text removed. The content is the icon
// plus 4 px when there is one, and otherwise nothing, so the result is the button's chrome and
// icon only.
int ActionButton::frameWidth() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    const QSize contents(icon().isNull() ? 0 : iconSize().width() + 4, fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this).width();
}

QString ActionButton::shownText() const {
    // The label is cut with "…" to the space left inside the chrome. It is never given a negative
    // width.
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, width() - frameWidth()));
}

QSize ActionButton::minimumSizeHint() const {
    // The button may shrink until only the frame and a single ellipsis fit.
    return {frameWidth() + fontMetrics().horizontalAdvance(QChar(0x2026)), sizeHint().height()};
}

void ActionButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Paints the elided text in place of the full text QPushButton would draw.
    option.text = shownText();
    painter.drawControl(QStyle::CE_PushButton, option);
}

void ActionButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // A new width can change whether the text is cut, so the tooltip is rebuilt.
    refreshToolTip();
}

void ActionButton::refreshToolTip() {
    // When the whole text shows, the tooltip is just the help, possibly empty. When it is cut, the
    // full text comes first and the help follows on its own line.
    if (shownText() == text())
        setToolTip(help_);
    else
        setToolTip(help_.isEmpty() ? text() : text() + QChar(u'\n') + help_);
}

// MARK: FlowRow

FlowRow::FlowRow(int horizontalSpacing, int verticalSpacing)
    : horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

QLayoutItem* FlowRow::itemAt(int index) const {
    // Out-of-range indexes give nullptr, which ends QLayout's walks over the items.
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index) {
    // Taking an item hands it to the caller. An out-of-range index removes nothing.
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize FlowRow::sizeHint() const {
    QSize size(0, 0);
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // The preferred size lays all visible items on one line, with spacing only between them.
        // Widths 50 and 30 with spacing 6 give 86, and the height is that of the tallest item.
        size.rwidth() += (size.width() > 0 ? horizontalSpacing_ : 0) + hint.width();
        size.setHeight(std::max(size.height(), hint.height()));
    }
    return size;
}

QSize FlowRow::minimumSize() const {
    QSize size(0, 0);
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    return size;
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    // With place set, arrange moves the items. With it unset, it only measures.
    arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool place) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // An item is never wider than the row and never narrower than its own minimum.
        const int width = std::max(std::min(hint.width(), rect.width()), item->minimumSize().width());
        // An item moves to the next line only if it overflows and is not already first on its
        // line, so an oversized item still gets a line. In a 100 px row with spacing 6, items of
        // 60 and 50 px land on two lines, because 66 + 50 > 100.
        if (x > rect.x() && x + width > rect.x() + rect.width()) {
            x = rect.x();
            y += lineHeight + verticalSpacing_;
            lineHeight = 0;
        }
        if (place) item->setGeometry(QRect(x, y, width, hint.height()));
        x += width + horizontalSpacing_;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // Returns the height used, measured from the rect's top.
    return y + lineHeight - rect.y();
}

// MARK: Card

Card::Card(double padding, QWidget* parent) : QFrame(parent) {
    content_ = new QVBoxLayout(this);
    // The padding is rounded to whole pixels for the layout margins.
    int inset = static_cast<int>(std::lround(padding));
    content_->setContentsMargins(inset, inset, inset, inset);
    content_->setSpacing(12);
    content_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::add(QWidget* widget) { content_->addWidget(widget); }

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The card's ground, with a faint separator border drawn inside its edge.
    fillRounded(painter, rect(), 14, Style::controlBackground(), Style::faded(Style::separator(), 0.6));
}

CardTitle::CardTitle(const std::string& title, std::optional<std::string> symbol, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QFont headline = Style::font(Style::TextStyle::headline);
    if (symbol) {
        int side = QFontMetrics(headline).height();
        // The symbol box is as tall as a headline line, with the glyph at four fifths of that.
        symbol_ = new SymbolView(*symbol, Style::accent(), side, side * 4 / 5, this);
        row->addWidget(symbol_, 0, Qt::AlignVCenter);
    }
    title_ = textLabel(qs(title), headline, std::nullopt, this);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    // The stretch keeps the symbol and title packed at the left.
    row->addStretch(1);
}

QString CardTitle::title() const { return title_->text(); }

// MARK: StatTile

ShrinkingLabel::ShrinkingLabel(QString text, QFont font, double minimumScale, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), minimumScale_(minimumScale) {
    // The width is set by the layout. The height stays at one line of the unscaled font.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ShrinkingLabel::setText(QString text) {
    // An unchanged text skips the relayout and repaint.
    if (text == text_) return;
    text_ = std::move(text);
    updateGeometry();
    update();
}

QFont ShrinkingLabel::fittedFont() const {
    QFont f = font_;
    double natural = QFontMetricsF(font_).horizontalAdvance(text_);
    // Text that already fits, or empty text (natural width 0), keeps the full font.
    if (natural <= width() || natural <= 0) return f;
    // Example: with natural width 200, width 150 and a minimum of 0.7, the scale is 0.75, so a 20
    // px font becomes 15 px. At width 100 the scale 0.5 is raised to 0.7, giving 14 px, and the
    // paint then elides what still overflows.
    double scale = std::max(minimumScale_, static_cast<double>(width()) / natural);
    // Fonts set in points report a pixel size of -1, so the resolved size from QFontInfo is used
    // instead.
    int base = font_.pixelSize() > 0 ? font_.pixelSize() : QFontInfo(font_).pixelSize();
    // Rounded down so that the shrunk text fits.
    f.setPixelSize(std::max(1, static_cast<int>(std::floor(base * scale))));
    return f;
}

// True when the text is too wide even at the smallest allowed font, which is when the paint cuts
// it.
bool ShrinkingLabel::isCut() const { return QFontMetricsF(fittedFont()).horizontalAdvance(text_) > width(); }

QSize ShrinkingLabel::sizeHint() const {
    QFontMetrics metrics(font_);
    return {metrics.horizontalAdvance(text_), metrics.height()};
}

QSize ShrinkingLabel::minimumSizeHint() const { return {0, QFontMetrics(font_).height()}; }

void ShrinkingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont f = fittedFont();
    painter.setFont(f);
    painter.setPen(palette().color(QPalette::WindowText));
    // Elides at the fitted font, which only matters once the minimum scale is reached.
    QString shown = QFontMetrics(f).elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

namespace {

// A label of one line that is cut with "…" where it is too narrow for its
// text, in place of being cut off in the middle of a letter.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // A zero minimum width lets layouts squeeze the label. paintEvent then elides it.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        // The text is drawn here instead of by QLabel, elided to the contents rect.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

}  // namespace

StatTile::StatTile(const std::string& title, const std::string& value, std::optional<std::string> symbol,
                   std::optional<QColor> tint, QWidget* parent)
    : QWidget(parent), tint_(tint.value_or(Style::accent())) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(5);
    QFont caption = Style::font(Style::TextStyle::caption);
    if (symbol) {
        int side = QFontMetrics(caption).height();
        symbol_ = new SymbolView(*symbol, tint_, side, side * 4 / 5, this);
        row->addWidget(symbol_, 0, Qt::AlignVCenter);
    }
    title_ = new ElidedLabel(qs(title), this);
    title_->setFont(caption);
    setTextColour(title_, Style::secondaryText());
    // The title takes the row's spare width, so it is the part that elides.
    row->addWidget(title_, 1, Qt::AlignVCenter);
    stack->addLayout(row);
    // The value shrinks to as little as 70 % of its font before it is cut.
    value_ = new ShrinkingLabel(qs(value), Style::font(Style::TextStyle::title3, QFont::DemiBold), 0.7, this);
    stack->addWidget(value_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString StatTile::title() const { return title_->text(); }
QString StatTile::value() const { return value_->text(); }
void StatTile::setValue(const std::string& value) { value_->setText(qs(value)); }

void StatTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A very light wash of the tint, rounded at 10 px.
    fillRounded(painter, rect(), 10, Style::faded(tint_, 0.08));
}

// MARK: Callout

std::string Callout::symbol(Kind kind) {
    switch (kind) {
        case Kind::info: return "info.circle.fill";
        case Kind::warning: return "exclamationmark.triangle.fill";
        case Kind::danger: return "xmark.octagon.fill";
        case Kind::success: return "checkmark.seal.fill";
    }
    // Reached only for a value outside the listed kinds.
    return "info.circle.fill";
}

QColor Callout::colour(Kind kind) {
    switch (kind) {
        case Kind::info: return Style::Colors::blue;
        case Kind::warning: return Style::Colors::orange;
        case Kind::danger: return Style::Colors::red;
        case Kind::success: return Style::Colors::green;
    }
    return Style::Colors::blue;
}

Callout::Callout(Kind kind, const std::string& title, const std::string& message, QWidget* parent)
    : QWidget(parent), kind_(kind) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    int side = QFontMetrics(Style::font(Style::TextStyle::title3)).height();
    // Top alignment keeps the symbol beside the title's first line when the text wraps.
    row->addWidget(new SymbolView(symbol(kind), colour(kind), side, side * 4 / 5, this), 0, Qt::AlignTop);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(3);
    // Both wrap: a long title in a narrow pane would push the callout past its edge.
    title_ = makeWrappingLabel(qs(title), Style::font(Style::TextStyle::subheadline, QFont::DemiBold), std::nullopt,
                               this);
    message_ = makeWrappingLabel(qs(message), Style::font(Style::TextStyle::callout), Style::secondaryText(), this);
    stack->addWidget(title_);
    stack->addWidget(message_);
    row->addLayout(stack, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Callout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Ground and border are the kind's colour at 10 % and 35 % strength.
    fillRounded(painter, rect(), 10, Style::faded(colour(kind_), 0.10), Style::faded(colour(kind_), 0.35));
}

// MARK: Disks

std::string DiskIcon::symbolFor(const DiskInfo& disk) {
    // Checks run in order. A disk image wins, then an SD card found by its bus protocol or media
    // name (case-insensitive), then internal or external.
    if (disk.isDiskImage) return "doc.zipper";
    if (QString::fromStdString(disk.busProtocol).toLower().contains(QLatin1String("secure digital"))) return "sdcard";
    if (QString::fromStdString(disk.mediaName).toLower().contains(QLatin1String("sd card"))) return "sdcard";
    if (disk.isInternal) return "internaldrive";
    return "externaldrive";
}

DiskIcon::DiskIcon(const DiskInfo& disk, int size, QWidget* parent)
    : SymbolView(symbolFor(disk), Style::accent(), size, static_cast<int>(std::lround(0.8 * size)), parent) {}

std::string healthText(DiskHealth health) {
    switch (health) {
        case DiskHealth::good: return "S.M.A.R.T.: OK";
        case DiskHealth::warning: return "S.M.A.R.T.: Advarsel";
        case DiskHealth::failing: return "S.M.A.R.T.: Fejler";
        case DiskHealth::unknown: return "S.M.A.R.T.: Ukendt";
    }
    // Only reached for a value outside the enum, which is then treated as unknown.
    return "S.M.A.R.T.: Ukendt";
}

std::string healthSymbol(DiskHealth health) {
    switch (health) {
        case DiskHealth::good: return "checkmark.shield.fill";
        case DiskHealth::warning: return "exclamationmark.shield.fill";
        case DiskHealth::failing: return "xmark.shield.fill";
        case DiskHealth::unknown: return "questionmark.circle";
    }
    return "questionmark.circle";
}

QColor healthColour(DiskHealth health) {
    switch (health) {
        case DiskHealth::good: return Style::Colors::green;
        case DiskHealth::warning: return Style::Colors::orange;
        case DiskHealth::failing: return Style::Colors::red;
        case DiskHealth::unknown: return Style::Colors::gray;
    }
    return Style::Colors::gray;
}

Dot::Dot(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(8, 8); }

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(rect()));
}

// The dot's tooltip carries the same health text the badge shows.
HealthDot::HealthDot(DiskHealth health, QWidget* parent) : Dot(healthColour(health), parent), health_(health) {
    setToolTip(qs(healthText(health)));
}

HealthBadge::HealthBadge(DiskHealth health, QWidget* parent) : QWidget(parent), health_(health) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(5);
    QFont callout = Style::font(Style::TextStyle::callout, QFont::Medium);
    int side = QFontMetrics(callout).height();
    symbol_ = new SymbolView(healthSymbol(health), healthColour(health), side, side * 4 / 5, this);
    text_ = textLabel(qs(healthText(health)), callout, healthColour(health), this);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString HealthBadge::text() const { return text_->text(); }

void HealthBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A radius of half the height rounds the ends into a pill.
    fillRounded(painter, rect(), height() / 2.0, Style::faded(healthColour(health_), 0.15));
}

// MARK: PartitionBar

namespace {

constexpr double barHeight = 22;
constexpr double segmentGap = 2;
// No segment is drawn narrower than this, so tiny partitions stay visible and hoverable.
constexpr double minimumSegmentWidth = 4;

// The bar itself: the background of the whole disk and a rounded rectangle per segment.
class BarView : public QWidget {
public:
    explicit BarView(PartitionBar* owner) : QWidget(owner), owner_(owner) {
        setFixedHeight(static_cast<int>(barHeight));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMouseTracking(true);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        fillRounded(painter, rect(), 6, Style::faded(Style::secondaryText(), 0.12));
        // Rectangles are computed afresh from the bar's current width at every paint.
        auto rects = owner_->segmentRects();
        for (size_t i = 0; i < rects.size(); ++i) {
            QColor base = owner_->segments()[i].color;
            QLinearGradient gradient(rects[i].topLeft(), rects[i].bottomLeft());
            // Each segment is drawn with a vertical gradient, lighter at the top.
            gradient.setColorAt(0, base.lighter(118));
            gradient.setColorAt(1, base);
            painter.setBrush(gradient);
            painter.setPen(Qt::NoPen);
            painter.drawPath(roundedPath(rects[i], 5));
        }
    }

    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            auto rects = owner_->segmentRects();
            for (size_t i = 0; i < rects.size(); ++i) {
                // Shows the tooltip of the segment under the pointer. The first match wins.
                if (rects[i].contains(help->pos())) {
                    QToolTip::showText(help->globalPos(), PartitionBar::tooltip(owner_->segments()[i]), this);
                    return true;
                }
            }
            // Outside every segment, any tooltip is hidden and the event is marked ignored.
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        return QWidget::event(event);
    }

private:
    PartitionBar* owner_;
};

}  // namespace

const std::vector<QColor>& PartitionBar::palette() {
    // A function-local static: made once, safely, on first use.
    static const std::vector<QColor> colours = {Style::Colors::blue,   Style::Colors::purple, Style::Colors::teal,
                                                Style::Colors::orange, Style::Colors::pink,   Style::Colors::indigo,
                                                Style::Colors::green,  Style::Colors::brown};
    return colours;
}

// Positions wrap around the eight colours, so position 9 gets purple.
QColor PartitionBar::paletteColour(size_t position) { return palette()[position % palette().size()]; }

std::vector<double> PartitionBar::segmentWidths(const std::vector<Segment>& segments, uint64_t total,
                                                double width) {
    // A total of zero is treated as one, so the division below never divides by zero.
    double whole = static_cast<double>(std::max<uint64_t>(total, 1));
    std::vector<double> widths;
    widths.reserve(segments.size());
    for (const Segment& segment : segments)
        widths.push_back(std::max(minimumSegmentWidth, width * (static_cast<double>(segment.size) / whole)));
    return widths;
}

QString PartitionBar::tooltip(const Segment& segment) {
    return qs(segment.label) + QStringLiteral(" – ") + qs(formatBytes(segment.size));
}

PartitionBar::PartitionBar(std::vector<Segment> segments, uint64_t total, QWidget* parent)
    : QWidget(parent), segments_(std::move(segments)), total_(total) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    bar_ = new BarView(this);
    legend_ = new FlowLegend(segments_, this);
    stack->addWidget(bar_);
    stack->addWidget(legend_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

std::vector<QRectF> PartitionBar::segmentRects() const {
    auto widths = segmentWidths(segments_, total_, bar_->width());
    std::vector<QRectF> rects;
    rects.reserve(widths.size());
    double x = 0;
    for (double w : widths) {
        // Segments run from the left edge, with a 2 px gap after each one.
        rects.emplace_back(x, 0, w, barHeight);
        x += w + segmentGap;
    }
    return rects;
}

// MARK: FlowLegend

namespace {

constexpr int legendColumnWidth = 180;
constexpr int legendColumnSpacing = 12;

}  // namespace

FlowLegend::FlowLegend(const std::vector<PartitionBar::Segment>& segments, QWidget* parent) : QWidget(parent) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setVerticalSpacing(6);
    grid_->setHorizontalSpacing(legendColumnSpacing);
    QFont caption = Style::font(Style::TextStyle::caption);
    for (const auto& segment : segments) {
        auto* cell = new QWidget(this);
        auto* row = new QHBoxLayout(cell);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(new Swatch(segment.color, 3, cell), 0, Qt::AlignVCenter);
        row->addWidget(textLabel(qs(segment.label), caption, std::nullopt, cell), 0, Qt::AlignVCenter);
        row->addWidget(textLabel(qs(formatBytes(segment.size)), caption, Style::secondaryText(), cell), 0,
                       Qt::AlignVCenter);
        row->addStretch(1);
        // Each legend cell's tooltip shows the same label and size as the bar segment's.
        cell->setToolTip(plainToolTip(PartitionBar::tooltip(segment)));
        cells_.push_back(cell);
    }
    // An Ignored horizontal policy lets the parent decide the width, and that width decides the
    // column count. The cells start in one column until the first resize.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    arrange(1);
}

int FlowLegend::columnsFor(int width) {
    // The spacing is added once because n columns have only n-1 gaps. A width of 372 gives (372 +
    // 12) / 192 = 2 columns, and narrower widths still give at least one.
    return std::max(1, (width + legendColumnSpacing) / (legendColumnWidth + legendColumnSpacing));
}

void FlowLegend::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    int columns = columnsFor(width());
    // The grid is rebuilt only when the column count changes, not on every resize.
    if (columns != columns_) arrange(columns);
}

void FlowLegend::arrange(int columns) {
    for (QWidget* cell : cells_) grid_->removeWidget(cell);
    // Stretch is cleared on every old column, so columns beyond the new count take no width.
    for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
    for (size_t i = 0; i < cells_.size(); ++i) {
        int index = static_cast<int>(i);
        // Cells are dealt out row by row: with 3 columns, cell 4 goes to row 1, column 1.
        grid_->addWidget(cells_[i], index / columns, index % columns, Qt::AlignLeft | Qt::AlignVCenter);
    }
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    columns_ = columns;
}

}  // namespace sovanta::app
