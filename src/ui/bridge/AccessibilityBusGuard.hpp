#pragma once
// Keeps a screen-reader client from taking the program down through Qt 6.4's AT-SPI adaptor. That
// adaptor reads a Properties call's second argument without looking whether it came: a
// "GetAll" (one argument) or a short "Get"/"Set" on an accessible object's path read past the end
// of the argument list and crashed the program. The guard watches every incoming method call
// (QtDBus's message spy, which sees a call before it is handled) and fills such a call's missing
// arguments with empty strings: the adaptor then answers it with an error, as it answers any
// call it does not know. Nothing else is touched. Call once, before the window exists.
class QDBusMessage;

namespace AccessibilityBusGuard {

void install();

// Whether a call needs padding, and how many empty arguments it gets (for the guard's test).
int missingArguments(const QDBusMessage& message);

}  // namespace AccessibilityBusGuard
