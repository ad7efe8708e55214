// The Linux SCSI generic device: a device node opened on first use and one SG_IO
// request per transfer; and the cache of shared devices.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/common/messages.h"
#include "core/common/mutex.h"
#include "core/common/stop_request.h"
#include "ext/include/logging/log.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/scsi/include/device.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace Scsi {

namespace {

// Source location used for the errors this file raises.
constexpr const char* kPath = "tarnveld/rsm/scsi/impl/device_impl_lx";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};
// Size of the sense buffer given to the driver, which is also passed as mx_sb_len.
constexpr unsigned kSenseBufferSize = 252;

// SCSI status bytes that end a transfer normally.
constexpr unsigned char kStatusGood = 0x00;
constexpr unsigned char kStatusCheckCondition = 0x02;
constexpr unsigned char kStatusConditionMet = 0x04;
// Compared against the low four bits of driver_status. Any other nonzero value there means the
// driver failed the transfer.
constexpr unsigned short kDriverSense = 0x08;

// Seconds to the driver's milliseconds, saturating instead of wrapping.
unsigned TimeoutMilliseconds(dword seconds) {
  // The multiplication is done in 64 bits. For example, 5,000,000 s gives 5e9 ms, which is above
  // 0xFFFFFFFF and becomes 0xFFFFFFFF.
  std::uint64_t ms = std::uint64_t{seconds} * 1000;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(ms);
}

// A transfer that the driver reports as failed without a device answer. The transfer
// carries no usable sense data, so treating it as a success would hide the failure.
Common::Error TransportFailure(const sg_io_hdr_t& hdr) {
  // The text records the status, host status, driver status and the number of sense bytes written.
  char text[160];
  std::snprintf(text, sizeof text, "SCSI status 0x%02X, host status 0x%04X, driver status 0x%04X, sense bytes %u",
                hdr.status, hdr.host_status, hdr.driver_status, static_cast<unsigned>(hdr.sb_len_wr));
  // kErrorCannotExecute at the top and in the reason, so MayPass treats a transport failure as an
  // answer that may pass.
  Common::Error e(kErrorCannotExecute, Common::MessageId::ScsiCannotExecute, kSource.At("Process", 165));
  e.AddReason(Common::Error(kErrorCannotExecute, text, kSource.At("Process", 165)));
  return e;
}

// A transfer counts as failed when the host reports an error, the driver reports anything but
// sense, the status is not good, check condition or condition met, or a check condition came with
// no sense bytes.
bool IsTransportFailure(const sg_io_hdr_t& hdr) {
  if (hdr.host_status != 0) return true;
  const unsigned driver = hdr.driver_status & 0x0F;
  if (driver != 0 && driver != kDriverSense) return true;
  if (hdr.status != kStatusGood && hdr.status != kStatusCheckCondition && hdr.status != kStatusConditionMet)
    return true;
  return hdr.status == kStatusCheckCondition && hdr.sb_len_wr == 0;
}

void TraceHeader(const sg_io_hdr_t& h) {
  Logging::LogFormat("tape_scsi", 1,
                     "ioctl input data: sg_io_hdr_t\nint interface_id: %d\nint dxfer_direction: %d\n"
                     "unsigned char cmd_len: %u\nunsigned char mx_sb_len: %u\nunsigned short iovec_count: %u\n"
                     "unsigned int dxfer_len: %u\nunsigned int timeout: %u\nunsigned int flags: %u\n",
                     h.interface_id, h.dxfer_direction, h.cmd_len, h.mx_sb_len, h.iovec_count, h.dxfer_len, h.timeout,
                     h.flags);
}

// Holds references to the CDB and the data buffer, so both must outlive the request. It does not
// own the descriptor; DeviceImpl closes it.
class DeviceRequestLx : public DeviceRequest {
 public:
  DeviceRequestLx(int fd, dword direction, const CommandBuffer& cdb, CommandBuffer& data)
      : fd_(fd), direction_(direction), cdb_(cdb), data_(data) {}

  SENSE_DATA Process(dword timeoutSeconds) override {
    CommandBuffer sense(kSenseBufferSize);
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    // Every direction other than to-device is sent as from-device.
    hdr.dxfer_direction = direction_ == kDirectionToDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    hdr.cmd_len = static_cast<unsigned char>(cdb_.length);
    hdr.mx_sb_len = kSenseBufferSize;
    hdr.dxfer_len = static_cast<unsigned>(data_.length);
    // An empty data buffer is passed as a null pointer.
    hdr.dxferp = data_.bytes.empty() ? nullptr : data_.bytes.data();
    hdr.cmdp = const_cast<unsigned char*>(cdb_.bytes.data());
    hdr.sbp = sense.data();
    hdr.timeout = TimeoutMilliseconds(timeoutSeconds);
    if (Logging::IsTraceEnabled("tape_scsi", 1)) TraceHeader(hdr);
    Common::StopAtCommandBoundary();
    // A failed ioctl throws kErrorCannotExecute with the POSIX errno attached, which MayPass
    // treats as an answer that may pass.
    if (ioctl(fd_, SG_IO, &hdr) == -1) {
      int err = errno;
      Common::Error e(kErrorCannotExecute, Common::MessageId::ScsiCannotExecute, kSource.At("Process", 165));
      e.AddPosixError(err);
      throw e;
    }
    if (IsTransportFailure(hdr)) throw TransportFailure(hdr);
    // Only the sense bytes the driver actually wrote are kept, so a good status converts to empty
    // sense data.
    sense.length = hdr.sb_len_wr;
    return ConvertSenseData(sense);
  }

  // Cancelling does nothing; a started SG_IO runs until it completes or times out.
  void Cancel() override {}

 private:
  int fd_;
  dword direction_;
  const CommandBuffer& cdb_;
  CommandBuffer& data_;
};

// Opens its node only when the first request is created, and closes the descriptor when the device
// is destroyed.
class DeviceImpl : public Device {
 public:
  explicit DeviceImpl(String path) : path_(std::move(path)) {}
  ~DeviceImpl() override {
    if (fd_ != -1) close(fd_);
  }

  DeviceIdentifier GetIdentifier() const override {
    DeviceIdentifier id;
    id.path = path_;
    return id;
  }

  std::unique_ptr<DeviceRequest> CreateRequest(dword direction, const CommandBuffer& cdb, CommandBuffer& data) override {
    return std::make_unique<DeviceRequestLx>(Open(), direction, cdb, data);
  }

  bool RefusesVolumeTags() const override { return refusesVolumeTags_; }
  void SetRefusesVolumeTags() override { refusesVolumeTags_ = true; }

 private:
  // Opens the node once; two threads reaching the first request share one descriptor.
  // A failed open leaves the device closed, so the next request tries again.
  int Open() {
    std::lock_guard<std::mutex> lock(openMutex_);
    if (fd_ != -1) return fd_;
    // Opened read-write and non-blocking. If another holder keeps the node busy, the open fails
    // with EBUSY, and discovery reports that separately.
    int fd = open(Common::Utf16ToUtf8(path_).c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      Common::Error e(kErrorCannotOpen,
                      Common::FormatMessage(Common::GetMessageText(Common::MessageId::ScsiCannotOpenDevice), path_).c_str(),
                      kSource.At("Open", 211));
      e.AddPosixError(err);
      throw e;
    }
    fd_ = fd;
    return fd_;
  }

  String path_;
  int fd_ = -1;
  std::mutex openMutex_;
  std::atomic<bool> refusesVolumeTags_{false};
};

// Hands out one shared device per identifier. Because the map holds weak pointers, a device, and
// so its descriptor, closes once its last user releases it, and the next request for that id
// creates a new one.
class DeviceCacheImpl : public DeviceCache {
 public:
  std::shared_ptr<Device> GetDevice(const DeviceIdentifier& id) override {
    Common::MutexLock lock(mutex_);
    // operator[] inserts an empty entry the first time an id is asked for.
    std::weak_ptr<Device>& entry = devices_[id];
    if (auto device = entry.lock()) return device;
    // If CreateDevice throws, the exception leaves through here and the entry stays empty.
    auto device = CreateDevice(id);
    entry = device;
    return device;
  }

 private:
  Common::Mutex mutex_;
  std::map<DeviceIdentifier, std::weak_ptr<Device>> devices_;
};

}  // namespace

// Only addressing mode 0 (a bare path) is supported; any other mode throws kErrorCannotOpen.
std::shared_ptr<Device> CreateDevice(const DeviceIdentifier& id) {
  if (id.addressingMode != 0)
    throw Common::Error(kErrorCannotOpen, Common::MessageId::ScsiUnsupportedAddressing, kSource.At("CreateDevice", 239));
  return std::make_shared<DeviceImpl>(id.path);
}

std::unique_ptr<DeviceCache> CreateDeviceCache() { return std::make_unique<DeviceCacheImpl>(); }

}  // namespace Scsi
