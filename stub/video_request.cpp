// Video request parsing: not part of this build yet; the items are not looked at.
#include "stub/stub.h"

void parse_video_request(const char*) {}
