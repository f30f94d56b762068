// What kind of file a path holds, in Danish, for the messages that refuse a
// file of the wrong kind (a FIFO where an image should be, say).
#pragma once

#include <string>

#include <sys/types.h>

namespace sovanta {

// The kind of file of an st_mode, with its article: "en mappe", "et
// navngivet rør (FIFO)", "en tegnenhed" …
std::string fileKindText(mode_t mode);

}  // namespace sovanta
