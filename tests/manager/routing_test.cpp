// Routing of incoming streams: pairing with announcements, the one-tunnel
// fallback, resets, and visitors through the test gateway.
#include "support.hpp"
