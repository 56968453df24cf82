#include "shared/codec/TileStorage.h"

#include <unistd.h>

#include <cstdlib>

#include "shared/foundation/CorvelError.h"

namespace olvani {

std::size_t TileStorage::pageSize() {
  static const std::size_t size = [] {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

TileStorage::TileStorage(std::size_t count) {
  if (count < 1 || count > maximumCount) throw CorvelError("Invalid tile allocation size.");
  const std::size_t page = pageSize();
  capacity_ = (count + page - 1) / page * page;
  if (posix_memalign(&pointer_, page, capacity_) != 0 || !pointer_) {
    pointer_ = nullptr;
    throw CorvelError("Could not allocate tile memory.");
  }
}

TileStorage::~TileStorage() {
  std::free(pointer_);
}

std::shared_ptr<TileStorage> TileStorage::make(std::size_t count) {
  return std::make_shared<TileStorage>(count);
}

}  // namespace olvani
