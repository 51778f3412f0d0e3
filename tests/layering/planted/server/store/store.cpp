// The store ranks below the API: its include of a handler is the planted one.
#include "server/store/store.hpp"

#include "common/pkg/pkg.hpp"
#include "server/api/api.hpp"
