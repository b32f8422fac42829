/*
 * Answers appearance and motion queries, with light and unreduced motion when the source is null.
 */
#include "ui/UiContext.hpp"

#include "ui/UiAppearance.hpp"

Appearance UiContext::currentAppearance() const { return appearance ? appearance->current() : Appearance::light; }

bool UiContext::reduceMotion() const { return motion && motion->reduceMotion(); }
