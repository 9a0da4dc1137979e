#include "shell/menu_shell.hpp"
