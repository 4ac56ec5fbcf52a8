# Sourced by test.sh: starts the servers the tests need on 127.0.0.1 and
# private ports, exporting where they listen; services_stop ends them.
# Tests that need a server of their own start it through tests/support.

services_start() {
  GW_SERVICES_DIR=$1
  rm -rf "$GW_SERVICES_DIR"
  mkdir -p "$GW_SERVICES_DIR"
  export GW_SERVICES_DIR
}

services_stop() {
  :
}
