// The settings this build was made with: the server, passwords, application name and key
// of the build's cache settings, and the defaults of everything else.
#ifndef VELMORA_DRIVER_BUILT_IN_SETTINGS_H_
#define VELMORA_DRIVER_BUILT_IN_SETTINGS_H_

#include "run/settings.h"

namespace driver {

/// The settings this build was made with.
run::UpdaterSettings built_in_settings();

}  // namespace driver

#endif  // VELMORA_DRIVER_BUILT_IN_SETTINGS_H_
