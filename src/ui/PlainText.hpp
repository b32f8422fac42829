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
