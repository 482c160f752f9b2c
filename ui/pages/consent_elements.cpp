/*
 * Builds the parts of a consent page: bulleted paragraphs in a scroll area, a plain paragraph, a
 * text ending in a link, and an outlined button. The paragraphs share one body font and one set of
 * margins. Bullets and plain text leave wrapping to QLabel, while the link text lays out its own
 * QTextDocument, so its measuring, painting and hit testing must all apply the same margins.
 */
#include "ui/pages/consent_elements.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>

#include "ui/app/tal_theme.h"
#include "ui/config/settings.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

// Margins of a paragraph: 7.5 left and right, 5 above and below (whole pixels
// on the widgets, halves kept by the gaps).
constexpr int kMarginH = 8;
constexpr int kMarginV = 5;
const QColor kLinkColor(0xFF673AB7);

QFont bodyFont() {
  // Sized in pixels, not points, so the text does not depend on the screen's reported DPI.
  QFont f("DejaVu Sans");
  f.setPixelSize(16);
  f.setWeight(QFont::Normal);
  return f;
}

QLabel* bodyLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(bodyFont());
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setStyleSheet("color: black;");
  return l;
}

// The pill-shaped outline button.
class PillButton : public QPushButton {
 public:
  PillButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

 protected:
  // Replaces the style's drawing entirely, so the pressed tint, outline and text all have to be
  // made here.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor primary = TalTheme::getThemeData().primaryColor;
    if (isDown()) p.fillRect(rect(), QColor(primary.red(), primary.green(), primary.blue(), 30));
    p.setPen(QPen(primary, 0.8));
    // Moves the outline in by half the pen's width, so its outer edge is not cut off by the
    // widget.
    QRectF r = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
    // A radius of half the height makes the ends half circles: at a height of 40 the outline is
    // 39.2 high and the radius 19.6.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(primary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

// Built on the first call and shared from then on, so the returned reference may be kept.
const QStringList& bulletPointsList() {
  static const QStringList list = {
      "The app requires Email for Authentication and Identification of the user.",
      "Device-specific information like OS version, hardware model and IP address to optimize our network connection "
      "to you and ensure quality of service.",
      "Aggregated, anonymized activity data, to perform analytics on our service, share insights about usage, and to "
      "ensure you can reliably access certain websites or apps.",
      "Total bandwidth consumed and time connected to our VPN service.",
  };
  return list;
}

BulletPointsListItem::BulletPointsListItem(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName("BulletPointsListItem");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kMarginH, kMarginV, kMarginH, kMarginV);
  row->setSpacing(0);
  bullet_ = bodyLabel("•  ", this);
  bullet_->setObjectName("bullet");
  bullet_->setWordWrap(false);
  label_ = bodyLabel(text, this);
  label_->setObjectName("bulletText");
  // The bullet keeps its own width and the text takes the rest, so wrapped lines stay clear of the
  // bullet.
  row->addWidget(bullet_, 0, Qt::AlignTop);
  row->addWidget(label_, 1);
  row->addSpacing(3);  // 2.5
}

BulletPointsList::BulletPointsList(const QStringList& texts, QWidget* parent) : QScrollArea(parent) {
  setObjectName("BulletPointsList");
  // The column follows the width of the view, which makes long paragraphs wrap; without it, text
  // could run out of sight with no horizontal bar to reach it.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget;
  column->setObjectName("BulletPointsColumn");
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  for (const QString& t : texts) {
    // Made as a direct child of the column, which is where items() looks.
    v->addWidget(new BulletPointsListItem(t, column));
    v->addSpacing(5);
  }
  // Takes the spare height, so a short list stays at the top.
  v->addStretch(1);
  setWidget(column);
  // The list lies on its page's own background (a scroll area fills with the
  // window colour by default).
  viewport()->setAutoFillBackground(false);
  // Must follow setWidget, which turns this property on for the widget it takes.
  column->setAutoFillBackground(false);
}

QList<BulletPointsListItem*> BulletPointsList::items() const {
  return widget()->findChildren<BulletPointsListItem*>(Qt::FindDirectChildrenOnly);
}

SimpleText::SimpleText(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName("SimpleText");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kMarginH, kMarginV, kMarginH, kMarginV);
  row->setSpacing(0);
  row->addSpacing(3);  // 2.5
  label_ = bodyLabel(text, this);
  label_->setObjectName("simpleText");
  row->addWidget(label_, 1);
  row->addSpacing(3);
}

// Both strings are escaped, since a quote or "<" in them would break the markup. All values go in
// through one arg call, so a "%2" inside the text stays as it is.
QString MouseRegionSpan::html() const {
  return QString("<a href=\"%1\" style=\"color:%2; font-size:14px; font-weight:500; text-decoration:none;\">%3</a>")
      .arg(href.toHtmlEscaped(), kLinkColor.name(), text.toHtmlEscaped());
}

HyperlinkText::HyperlinkText(const QString& text, const QString& linkText, QWidget* parent)
    : QWidget(parent), doc_(new QTextDocument(this)) {
  setObjectName("HyperlinkText");
  setMouseTracking(true);
  doc_->setDefaultFont(bodyFont());
  doc_->setDocumentMargin(0);
  // The href only marks the link for anchorAt; a click opens the address from the settings.
  MouseRegionSpan span{linkText, "privacy-policy"};
  // The link is already escaped by html(); escaping it again would show its tags as text.
  doc_->setHtml(QString("<span style=\"color:black;\">%1</span>%2").arg(text.toHtmlEscaped(), span.html()));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The text is painted, not held in a label, so a screen reader gets it from this name.
  setAccessibleName(doc_->toPlainText());
}

HyperlinkText::~HyperlinkText() = default;

QString HyperlinkText::plainText() const { return doc_->toPlainText(); }

int HyperlinkText::heightForWidth(int w) const {
  // Measured in a copy, because setting a width on doc_ would disturb the layout used for painting
  // and hit testing.
  QTextDocument d;
  d.setDefaultFont(doc_->defaultFont());
  d.setDocumentMargin(0);
  d.setHtml(doc_->toHtml());
  d.setTextWidth(std::max(1, w - 2 * kMarginH));
  // Rounded up so the last line is not cut: a text height of 56.2 gives 57 + 10 = 67.
  return int(std::ceil(d.size().height())) + 2 * kMarginV;
}

QSize HyperlinkText::sizeHint() const { return {300, heightForWidth(300)}; }

// At least 1: a widget 15 wide would give 15 - 16 = -1, which QTextDocument takes as no wrapping.
void HyperlinkText::resizeEvent(QResizeEvent*) { doc_->setTextWidth(std::max(1, width() - 2 * kMarginH)); }

void HyperlinkText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.translate(kMarginH, kMarginV);
  doc_->drawContents(&p);
}

// Takes off the margins that paintEvent adds: widget point (20, 12) is document point (12, 7).
QString HyperlinkText::anchorAt(QPoint pos) const {
  return doc_->documentLayout()->anchorAt(QPointF(pos - QPoint(kMarginH, kMarginV)));
}

void HyperlinkText::mouseMoveEvent(QMouseEvent* e) {
  // Mouse tracking, set in the constructor, brings these moves with no button held.
  setCursor(anchorAt(e->position().toPoint()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void HyperlinkText::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || anchorAt(e->position().toPoint()).isEmpty()) return;
  // A page that cannot be opened shows nothing; the dialog stays.
  launchURL(settings().privacyPolicyUrl);
}

QPushButton* acceptAndContinueButton(QWidget* parent, std::function<void()> action) {
  // The spaces widen the button, whose size hint is measured from its text.
  auto* b = new PillButton("   ACCEPT AND CONTINUE   ", parent);
  b->setObjectName("acceptAndContinueButton");
  QFont f("DejaVu Sans");
  f.setPixelSize(16);
  b->setFont(f);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(40);
  // The button is also the context object, so the connection and the action it holds end with it.
  // With an empty action a click does nothing.
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

}  // namespace ui
