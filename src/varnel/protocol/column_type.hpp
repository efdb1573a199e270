#pragma once
// How a recorded column is typed, encoded and stamped. The numeric values are
// fixed: they are the codes the rest of the engine stores.

#include <cstdint>

namespace varnel {

enum class ColumnType : std::int32_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3, I32 = 4, I64 = 5 };

enum class ColumnEnc : std::int32_t { Plain = 0, Delta = 1 };

enum class ColumnRole : std::int32_t { None = 0, TsProbe = 1, TsAgent = 2, TsLocal = 3 };

}  // namespace varnel
