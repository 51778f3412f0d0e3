// Allowed: the API builds on the store and on its own headers.
#include "server/api/api.hpp"

#include "server/store/store.hpp"
