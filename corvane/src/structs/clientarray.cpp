/*
 * Creates the view over the engine's client slots and logs their state, using for_each() to walk
 * them from slot 0 and leave the cursor at 0.
 */
#include "structs/clientarray.h"

#include "corvane/offsets/engine.h"
#include "velloc/fatal.h"

namespace corvane {

// Ties the loop bound of next() to the engine's count: a larger bound would walk past the array.
static_assert(ClientArray::slot_count == offsets::engine::client_count);

ClientArray ClientArray::from_addr(void* address, const offsets::ClientLayout& layout) {
  if (address == nullptr) velloc::fail("how tf");
  return ClientArray(static_cast<std::byte*>(address), layout);
}

void ClientArray::log_all_clients() {
  // 32 slots of seven lines make 224 records per call.
  for_each([](std::size_t slot, const CbaseClient& client) {
    VELLOC_INFO(clientarray_site, "info about client {}", slot);
    VELLOC_INFO(clientarray_site, "addr {:#x}", reinterpret_cast<std::uintptr_t>(client.get_addr()));
    VELLOC_INFO(clientarray_site, "size of ptr : {}", sizeof(void*));
    VELLOC_INFO(clientarray_site, "edict : {}", client.get_edict());
    VELLOC_INFO(clientarray_site, "name : {}", client.log_name());
    VELLOC_INFO(clientarray_site, "signon : {}", signon_name(client.get_signon()));
    VELLOC_INFO(clientarray_site, "bot : {}", client.is_bot());
  });
}

}  // namespace corvane
