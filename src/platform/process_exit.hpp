#pragma once
// Ending the process while some thread is still blocked where no cancellation reaches it: a
// read from a card that stopped answering, a consent exchange nobody answers. Joining such a
// thread would keep the process alive after its window closed; leaving runs no destructor and
// joins nothing, so whatever must be on disk has to be made durable before calling it.

namespace kestrune {

// Any thread. Flushes the standard streams and ends the process with the status at once.
[[noreturn]] void leaveWithoutJoining(int status);

}  // namespace kestrune
