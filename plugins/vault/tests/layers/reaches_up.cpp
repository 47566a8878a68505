// Not built: the include check must refuse this file as part of the store.
#include "quarn/base/result.h"
#include "quarn/vault/records.h"
#include "quarn/vault/session.h"
