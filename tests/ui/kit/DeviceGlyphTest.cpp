/*
 * Checks that a device glyph takes the whole-pixel size of its canvas and, being mere decoration,
 * is reported to assistive technology as invisible and without a name.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/DeviceGlyph.hpp"

class DeviceGlyphTest : public UiFixture {};

TEST_F(DeviceGlyphTest, SizedToItsCanvasAndHiddenFromAssistiveTechnology) {
  DeviceGlyph glyph(valueContext(), DeviceKind::soundbar, 104, Shade{&D::ink2});
  EXPECT_EQ(glyph.size(), QSize(104, 48));  // 104 × 47.84, rounded up
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&glyph);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->state().invisible);
  EXPECT_TRUE(a->text(QAccessible::Name).isEmpty());
}
