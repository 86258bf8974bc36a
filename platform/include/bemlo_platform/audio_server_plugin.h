/*
 * Declares, in C-compatible layout, the records and function tables that cross between the audio
 * server and the plug-in, with the numeric codes both sides use. The server holds a driver
 * reference, reaches each entry as (*ref)->Fn(ref, ...), and passes the same reference back so the
 * function can find its object. The plug-in reports changes through the one-entry host table it
 * receives in Initialize. Under C++ the static_asserts at the end pin each record's size, so the
 * compiler cannot silently pad a layout the other side reads byte for byte.
 */
#pragma once
// Our own declaration of the audio-server plug-in interface as the plug-in uses it: the driver
// interface table the audio server calls, the host interface the plug-in calls back, the records that
// cross it, and the four-character codes of the statuses, classes, scopes, selectors and IO operations.
// Codes are written as numbers: 'lnam' is 0x6C6E616D, the characters as big-endian bytes.

#include <stdint.h>
#include <sys/types.h>

#include "bemlo_platform/cf_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// Zero is success (kAudioHardwareNoError below); every failure code in this file is a nonzero
// four-character value, and the test host's PropertiesChanged returns 0.
typedef int32_t OSStatus;
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;  // passed by value, as the plug-in interface's QueryInterface takes it

// Object ids are plain numbers in one space shared by the plug-in, devices, streams and controls;
// the test driver's devices get 2 and 7, with their streams and controls numbered right after
// each.
typedef uint32_t AudioObjectID;
typedef uint32_t AudioClassID;
typedef uint32_t AudioObjectPropertySelector;
typedef uint32_t AudioObjectPropertyScope;
typedef uint32_t AudioObjectPropertyElement;

// One property is named by this triple; three 4-byte fields give 12 bytes with no padding, which
// the first static_assert checks.
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// One 8-byte double followed by eight 4-byte fields: 8 + 8 * 4 = 40 bytes, with no padding because
// the double sits at offset 0.
typedef struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
} AudioStreamBasicDescription;

// Two doubles, 16 bytes; used alone for rate and level ranges and embedded in
// AudioStreamRangedDescription.
typedef struct AudioValueRange {
    double mMinimum;
    double mMaximum;
} AudioValueRange;

// The format is 40 bytes, already a multiple of 8, so the range follows without padding: 40 + 16 =
// 56.
typedef struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

// 2 + 2 + 4 + 4 + 4 + 4 * 2 = 24 bytes, a multiple of 8, so an AudioTimeStamp that embeds it needs
// no padding around it.
typedef struct SMPTETime {
    int16_t mSubframes;
    int16_t mSubframeDivisor;
    uint32_t mCounter;
    uint32_t mType;
    uint32_t mFlags;
    int16_t mHours;
    int16_t mMinutes;
    int16_t mSeconds;
    int16_t mFrames;
} SMPTETime;

// 8 * 4 for the first four fields, 24 for the SMPTE record, then 4 + 4: 32 + 24 + 8 = 64 bytes, as
// checked at the end of the file.
typedef struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    uint32_t mFlags;
    uint32_t mReserved;
} AudioTimeStamp;

// What the audio server tells the plug-in about one IO cycle.
typedef struct AudioServerPlugInIOCycleInfo {
    // Handed to the Begin/Do/End IO functions; the three AudioTimeStamp fields make this record
    // large, so it is passed by pointer rather than by value.
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
    double mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

typedef struct AudioServerPlugInClientInfo {
    uint32_t mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

// The host side: what the plug-in may call on the audio server. Only the change notification is used.
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
// The host reference points at a const table; the test RecordingHost keeps its table as its first
// member so this pointer can be cast back to the whole recording object.
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
struct AudioServerPlugInHostInterface {
    // Takes a count and an array of that many addresses; the test host copies addresses[0, count)
    // into one recorded call, so a count of zero records an empty list.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object,
                                  uint32_t number_addresses, const AudioObjectPropertyAddress* addresses);
};

// The driver reference the audio server holds points at an object whose first word points at the table.
typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// A pointer to a pointer: the object the server holds starts with a word pointing at the table
// below, so a call reads (*ref)->Initialize(ref, host).
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The driver interface table: a reserved word and 22 functions, in this order.
struct AudioServerPlugInDriverInterface {
    // Occupies the first slot so that QueryInterface is the second word of the table; removing it
    // would shift every function one slot and the server would call the wrong entry.
    void* _reserved;
    // The three reference-counting entries take void* rather than the typed driver reference; the
    // test Plugin drops its reference through (*ref)->Release(ref).
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    // The host reference given here is how the plug-in later reports property changes; the test
    // Plugin passes nullptr unless a test supplies a RecordingHost.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* client_info, AudioObjectID* out_device);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                const AudioServerPlugInClientInfo* client_info);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client_info);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                 uint64_t action, void* change_info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               uint64_t action, void* change_info);
    // Returns a Boolean rather than an OSStatus, so it cannot report why a property is absent;
    // every other property entry returns a status and writes its answer through an out pointer.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client_process, const AudioObjectPropertyAddress* address,
                                   Boolean* out_settable);
    // The qualifier is an opaque byte range whose meaning depends on the selector; data_size is
    // the caller's buffer size and out_size receives the bytes actually written.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    pid_t client_process, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifier_size, const void* qualifier, uint32_t* out_size);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                                const void* qualifier, uint32_t data_size, uint32_t* out_size,
                                void* out_data);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                                const void* qualifier, uint32_t data_size, const void* data);
    // StartIO and StopIO take a client id; the test Plugin always passes 0.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id);
    // Writes three values through out pointers: a sample time, the matching host time and a seed
    // value.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                                 double* out_sample_time, uint64_t* out_host_time, uint64_t* out_seed);
    // Lets the server ask about one IO operation code; both answers come back through Boolean out
    // pointers rather than the status.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                                  uint32_t operation, Boolean* out_will_do, Boolean* out_will_do_in_place);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                                 uint32_t operation, uint32_t frame_size,
                                 const AudioServerPlugInIOCycleInfo* cycle_info);
    // Of the IO trio, only DoIOOperation names a stream and carries buffers; Begin and End receive
    // the same operation, frame size and cycle info without them.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                              uint32_t client_id, uint32_t operation, uint32_t frame_size,
                              const AudioServerPlugInIOCycleInfo* cycle_info, void* main_buffer,
                              void* secondary_buffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client_id,
                               uint32_t operation, uint32_t frame_size,
                               const AudioServerPlugInIOCycleInfo* cycle_info);
};

// The plug-in's exported factory has this shape; it returns the driver reference.
typedef void* (*AudioServerPlugInFactory)(CFAllocatorRef allocator, CFUUIDRef requested_type);

// Each failure value is a four-character code; OSStatus is signed, and every value here stays
// below 0x80000000, so all of them are positive.
enum {
    kAudioHardwareNoError = 0,
    kAudioHardwareBadObjectError =                           0x216F626A, /* '!obj' */
    kAudioHardwareBadStreamError =                           0x21737472, /* '!str' */
    kAudioHardwareUnknownPropertyError =                     0x77686F3F, /* 'who?' */
    kAudioHardwareBadPropertySizeError =                     0x2173697A, /* '!siz' */
    kAudioHardwareIllegalOperationError =                    0x6E6F7065, /* 'nope' */
    kAudioHardwareNotRunningError =                          0x73746F70, /* 'stop' */
    kAudioHardwareUnspecifiedError =                         0x77686174, /* 'what' */
    kAudioDeviceUnsupportedFormatError =                     0x21646174, /* '!dat' */
};
// The casts turn these into negative HRESULT values, which keeps them apart from the positive
// OSStatus codes above.
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80004003)

enum {
    kAudioObjectClassID =                                    0x616F626A, /* 'aobj' */
    kAudioPlugInClassID =                                    0x61706C67, /* 'aplg' */
    kAudioDeviceClassID =                                    0x61646576, /* 'adev' */
    kAudioStreamClassID =                                    0x61737472, /* 'astr' */
    kAudioLevelControlClassID =                              0x6C65766C, /* 'levl' */
    kAudioVolumeControlClassID =                             0x766C6D65, /* 'vlme' */
    kAudioBooleanControlClassID =                            0x746F676C, /* 'togl' */
    kAudioMuteControlClassID =                               0x6D757465, /* 'mute' */
};

enum {
    kAudioObjectPropertyScopeGlobal =                        0x676C6F62, /* 'glob' */
    kAudioObjectPropertyScopeInput =                         0x696E7074, /* 'inpt' */
    kAudioObjectPropertyScopeOutput =                        0x6F757470, /* 'outp' */
    kAudioObjectPropertyScopePlayThrough =                   0x70747275, /* 'ptru' */
    // Element 0 is the main element, the value used when a property does not apply to one numbered
    // channel.
    kAudioObjectPropertyElementMain = 0,
};

enum {
    kAudioObjectPropertyBaseClass =                          0x62636C73, /* 'bcls' */
    kAudioObjectPropertyClass =                              0x636C6173, /* 'clas' */
    kAudioObjectPropertyOwner =                              0x73746476, /* 'stdv' */
    kAudioObjectPropertyName =                               0x6C6E616D, /* 'lnam' */
    kAudioObjectPropertyManufacturer =                       0x6C6D616B, /* 'lmak' */
    kAudioObjectPropertyOwnedObjects =                       0x6F776E64, /* 'ownd' */
    kAudioObjectPropertyControlList =                        0x6374726C, /* 'ctrl' */
    kAudioPlugInPropertyDeviceList =                         0x64657623, /* 'dev#' */
    kAudioPlugInPropertyBoxList =                            0x626F7823, /* 'box#' */
    kAudioPlugInPropertyTranslateUIDToDevice =               0x75696464, /* 'uidd' */
    kAudioPlugInPropertyResourceBundle =                     0x72737263, /* 'rsrc' */
    kAudioDevicePropertyDeviceUID =                          0x75696420, /* 'uid ' */
    kAudioDevicePropertyModelUID =                           0x6D756964, /* 'muid' */
    kAudioDevicePropertyTransportType =                      0x7472616E, /* 'tran' */
    kAudioDevicePropertyRelatedDevices =                     0x616B696E, /* 'akin' */
    kAudioDevicePropertyClockDomain =                        0x636C6B64, /* 'clkd' */
    kAudioDevicePropertyDeviceIsAlive =                      0x6C69766E, /* 'livn' */
    kAudioDevicePropertyDeviceIsRunning =                    0x676F696E, /* 'goin' */
    kAudioDevicePropertyDeviceCanBeDefaultDevice =           0x64666C74, /* 'dflt' */
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice =     0x73666C74, /* 'sflt' */
    kAudioDevicePropertyIsHidden =                           0x6869646E, /* 'hidn' */
    kAudioDevicePropertyLatency =                            0x6C746E63, /* 'ltnc' */
    kAudioDevicePropertySafetyOffset =                       0x73616674, /* 'saft' */
    kAudioDevicePropertyZeroTimeStampPeriod =                0x72696E67, /* 'ring' */
    kAudioDevicePropertyNominalSampleRate =                  0x6E737274, /* 'nsrt' */
    kAudioDevicePropertyAvailableNominalSampleRates =        0x6E737223, /* 'nsr#' */
    kAudioDevicePropertyStreams =                            0x73746D23, /* 'stm#' */
    kAudioStreamPropertyIsActive =                           0x73616374, /* 'sact' */
    kAudioStreamPropertyDirection =                          0x73646972, /* 'sdir' */
    kAudioStreamPropertyTerminalType =                       0x7465726D, /* 'term' */
    kAudioStreamPropertyStartingChannel =                    0x7363686E, /* 'schn' */
    // Same value as kAudioDevicePropertyLatency above; the selector alone does not tell device
    // from stream, so the class of the object being asked decides which property is meant.
    kAudioStreamPropertyLatency =                            0x6C746E63, /* 'ltnc' */
    kAudioStreamPropertyVirtualFormat =                      0x73666D74, /* 'sfmt' */
    kAudioStreamPropertyPhysicalFormat =                     0x70667420, /* 'pft ' */
    kAudioStreamPropertyAvailableVirtualFormats =            0x73666D61, /* 'sfma' */
    kAudioStreamPropertyAvailablePhysicalFormats =           0x70667461, /* 'pfta' */
    kAudioControlPropertyScope =                             0x63736370, /* 'cscp' */
    kAudioControlPropertyElement =                           0x63656C6D, /* 'celm' */
    kAudioLevelControlPropertyScalarValue =                  0x6C637376, /* 'lcsv' */
    kAudioLevelControlPropertyDecibelValue =                 0x6C636476, /* 'lcdv' */
    kAudioLevelControlPropertyDecibelRange =                 0x6C636472, /* 'lcdr' */
    kAudioBooleanControlPropertyValue =                      0x6263766C, /* 'bcvl' */
};

enum {
    kAudioDeviceTransportTypeVirtual =                       0x76697274, /* 'virt' */
    kAudioFormatLinearPCM =                                  0x6C70636D, /* 'lpcm' */
    // IsFloat and IsPacked are single bits (1 and 8) meant to be ORed into mFormatFlags, while the
    // two codes above them are whole four-character values.
    kAudioFormatFlagIsFloat = 1,
    kAudioFormatFlagIsPacked = 8,
};

enum {
    // The operation code a driver receives in the IO entries; the test driver stores the last one
    // it saw in Probe::last_operation.
    kAudioServerPlugInIOOperationThread =                    0x74687264, /* 'thrd' */
    kAudioServerPlugInIOOperationReadInput =                 0x72656164, /* 'read' */
    kAudioServerPlugInIOOperationMixOutput =                 0x6D69786F, /* 'mixo' */
    kAudioServerPlugInIOOperationWriteMix =                  0x72697465, /* 'rite' */
};

// The interface the audio server asks the driver for, and the base interface every object answers.
static const CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
static const CFUUIDBytes IUnknownUUIDBytes = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

#ifdef __cplusplus
}

// These checks compile only under C++; each size equals the sum worked out above, so any padding
// or field change breaks the build instead of the shared layout.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioTimeStamp) == 64);
// A reserved word plus 22 functions gives 23 slots; this assumes each function pointer is the size
// of void*.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
#endif
