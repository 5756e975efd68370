// The login form: asks for a user name and a password and stores them in
// the settings "username" and "password".
#pragma once

#include "core/types.h"

namespace zuvo {

// ECANCELED on Escape or Ctrl-C, leaving both settings untouched.
int login_form_run();

}  // namespace zuvo
