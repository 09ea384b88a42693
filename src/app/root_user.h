// app/root_user.h: -R, creating a root user before anything else is set up. Results go to the
// standard output and error; nothing of the daemon's state is used.
#pragma once

#include <string>

namespace qarvo::app {

// Creates the root user file "users/<name>" (relative to the working directory) with a random
// password, which is printed; 0, or 255 after a message on the standard error.
int create_root_user(const std::string& name);

// -R with its -D: changes to base_dir first when it is not empty ("Couldn't use base directory
// %s\n" and 255 when that fails), then create_root_user.
int create_root_user_in(const std::string& base_dir, const std::string& name);

}  // namespace qarvo::app
