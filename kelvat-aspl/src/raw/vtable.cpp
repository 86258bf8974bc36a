/*
 * Defines the function table the audio server calls into, with every slot set either to an entry
 * function or to null. Designated initializers must list the fields in the struct's declared
 * order.
 */
#include "kelvat_aspl/raw/vtable.hpp"

#include "kelvat_aspl/raw/entry.hpp"

namespace kelvat_aspl::raw::vtable {

// The device creation, destruction and configuration-change slots are null, so the table offers no
// handler for those operations.
const AudioServerPlugInDriverInterface DRIVER_INTERFACE = {
    ._reserved = nullptr,
    .QueryInterface = entry::query_interface,
    .AddRef = entry::add_ref,
    .Release = entry::release,
    .Initialize = entry::initialize,
    .CreateDevice = nullptr,
    .DestroyDevice = nullptr,
    .AddDeviceClient = entry::add_device_client,
    .RemoveDeviceClient = entry::add_device_client,
    .PerformDeviceConfigurationChange = nullptr,
    .AbortDeviceConfigurationChange = nullptr,
    .HasProperty = entry::has_property,
    .IsPropertySettable = entry::is_property_settable,
    .GetPropertyDataSize = entry::get_property_data_size,
    .GetPropertyData = entry::get_property_data,
    .SetPropertyData = entry::set_property_data,
    .StartIO = entry::start_io,
    .StopIO = entry::stop_io,
    .GetZeroTimeStamp = entry::get_zero_time_stamp,
    .WillDoIOOperation = entry::will_do_io_operation,
    .BeginIOOperation = entry::end_io_operation,
    .DoIOOperation = entry::do_io_operation,
    .EndIOOperation = entry::end_io_operation,
};

}  // namespace kelvat_aspl::raw::vtable
