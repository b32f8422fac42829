/*
 * Makes labels, titles and tooltips that show given text literally, each by switching off or
 * escaping the markup Qt would read in it.
 */
#include "ui/kit/PlainText.hpp"
#include <QTextDocument>

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString menuTitle(const QString& text) {
  QString out = text;
  // "Bass & Drums" becomes "Bass && Drums", which a menu draws with one ampersand.
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QString plainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Escaped, with its line feeds kept as line breaks.
  return QStringLiteral("<qt>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>")) +
         QStringLiteral("</qt>");
}
