#!/bin/sh
# The installed `vexamenu` command. The menu runs its scanner through the command interpreter
# named by COMSPEC, which a Linux login shell does not set; without one the first scan would stop
# with error 5. So an unset COMSPEC becomes /bin/sh here. A COMSPEC that is set, even to nothing,
# is the user's choice and reaches the program as it is (an empty one is the program's own error).
# Everything else, the arguments included, goes to the program unchanged.
if [ -z "${COMSPEC+set}" ]; then
  COMSPEC=/bin/sh
  export COMSPEC
fi
here=$(dirname "$(readlink -f "$0")")
exec "$here/../lib/vexamenu/vexamenu" "$@"
