#pragma once
// Text from outside (speaker and node names, track titles, scene names, notices) shown as
// typed: a label never reads it as rich text, and a menu or action title keeps its "&" instead
// of turning it into a keyboard mnemonic. Painted text (drawText) needs neither. GUI thread.
#include <QLabel>
#include <QString>

// A label that shows text as plain text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// A menu or action title that reads as text: each "&" doubled.
QString menuTitle(const QString& text);
// A tooltip that shows text as typed: text Qt would take for rich text is escaped and marked as
// rich text, so its tags show as characters and its line feeds stay line breaks; other text is
// returned unchanged.
QString plainToolTip(const QString& text);
