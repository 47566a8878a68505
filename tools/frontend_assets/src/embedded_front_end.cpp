/*
 * Binds the generic table provider to the program's own table.
 */
#include "quarn/frontend/table.h"

namespace quarn::frontend {

std::unique_ptr<manifest::FrontEndAssets> embedded_front_end() { return assets_from_table(embedded_table()); }

}  // namespace quarn::frontend
