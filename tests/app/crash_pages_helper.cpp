// The test page server of the page handlers' suite, built into this program too: the crash
// checks import pages from it.
#include "pages/page_server_helper.cpp"  // NOLINT(bugprone-suspicious-include)
