// How the host process's allocator treats the large buffers that fits free.
#pragma once

namespace zelki::python {

// Keeps freed heap memory up to a bound for the next fit instead of returning it to the system
// at once (glibc only; elsewhere, or when the environment already tunes glibc's allocator,
// nothing changes).
void keep_freed_heap_for_next_fit();

}  // namespace zelki::python
