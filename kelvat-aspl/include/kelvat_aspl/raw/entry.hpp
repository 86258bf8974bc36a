#pragma once
// The functions of the driver interface table. Each takes the driver reference the factory returned;
// each survives a null reference, null pointers and unknown ids, and none lets an exception out (an
// unexpected one answers kAudioHardwareUnspecifiedError).
//
// Threads: the audio server calls them on its own threads. do_io_operation and get_zero_time_stamp
// run on its real-time IO threads and take no lock; the property entries take the runtime lock.

#include <sys/types.h>

#include "bemlo_platform/audio_server_plugin.h"

namespace kelvat_aspl::raw::entry {

HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept;
ULONG add_ref(void* driver) noexcept;
ULONG release(void* driver) noexcept;
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) noexcept;
// Serves AddDeviceClient and RemoveDeviceClient: nothing is recorded per client.
OSStatus add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                           const AudioServerPlugInClientInfo* client_info) noexcept;

Boolean has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                     const AudioObjectPropertyAddress* address) noexcept;
OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable) noexcept;
OSStatus get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                                const void* qualifier, uint32_t* out_size) noexcept;
OSStatus get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                           const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                           const void* qualifier, uint32_t data_size, uint32_t* out_size,
                           void* out_data) noexcept;
OSStatus set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                           const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                           const void* qualifier, uint32_t data_size, const void* data) noexcept;

OSStatus start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id) noexcept;
OSStatus stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id) noexcept;
OSStatus get_zero_time_stamp(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                             double* out_sample_time, uint64_t* out_host_time, uint64_t* out_seed) noexcept;
OSStatus will_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                              uint32_t operation, Boolean* out_will_do,
                              Boolean* out_will_do_in_place) noexcept;
// Serves BeginIOOperation and EndIOOperation: nothing is recorded per operation.
OSStatus end_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                          uint32_t operation, uint32_t frame_size,
                          const AudioServerPlugInIOCycleInfo* cycle_info) noexcept;
// Real-time: no allocation, lock or system call. At most 8192 samples (frame_size x channels).
OSStatus do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                         uint32_t client_id, uint32_t operation, uint32_t frame_size,
                         const AudioServerPlugInIOCycleInfo* cycle_info, void* main_buffer,
                         void* secondary_buffer) noexcept;

}  // namespace kelvat_aspl::raw::entry
