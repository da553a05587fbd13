// The banner that opens every run.
#ifndef VELMORA_DRIVER_BANNER_H_
#define VELMORA_DRIVER_BANNER_H_

#include <string>

namespace driver {

/// The seven banner lines, as one text.
std::string banner_text();

/// Writes the banner to standard output.
void show_banner();

}  // namespace driver

#endif  // VELMORA_DRIVER_BANNER_H_
