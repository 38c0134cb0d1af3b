#pragma once

#include <cstdint>

namespace zava {
namespace pc {

class UvcDevice;

// The bridge to the platform's capture framework. One capture exists in the process at a time; its frames
// go to the owner given to the last successful init_capture. All functions may be called from any thread;
// they are serialised against each other. Frames reach the owner on the capture thread: receivers of its
// signal connect queued and never call back into the bridge from there.

// Builds the stopped capture of device `uid` in `format` (0 MJPEG 1280x720, 1 packed YUV 640x360). False
// when the device is missing or cannot be set up; the previous capture is gone either way.
bool init_capture(const char* uid, UvcDevice* owner, uint32_t format);
void start_capture();
void stop_capture();
// Stops and removes the capture; returns after the last frame hand-over has finished.
void delete_capture();
// True when the device is missing or another program holds it.
bool capture_is_occupied(const char* uid);
// Bit 0: format 0 offered at 30.00003 frames/s; bit 1: format 1.
uint32_t capture_formats(const char* uid);

// A capture exists and its frames go to `owner`.
bool capture_is_owned_by(const UvcDevice* owner);
// start_capture, stop_capture and delete_capture, done only when the capture is `owner`'s, checked in the
// same step so that another camera's capture built meanwhile is never touched. start: false when it is not.
bool start_capture_of(const UvcDevice* owner);
void stop_capture_of(const UvcDevice* owner);
void delete_capture_of(const UvcDevice* owner);
// From the owner's destructor: no frame reaches `owner` once this returns.
void capture_forget_owner(const UvcDevice* owner);

// A member of the owner: on its destruction the owner is forgotten before anything else of it goes away.
class CaptureOwnerGuard {
public:
    explicit CaptureOwnerGuard(const UvcDevice* owner) : owner_(owner) {}
    ~CaptureOwnerGuard() { capture_forget_owner(owner_); }
    CaptureOwnerGuard(const CaptureOwnerGuard&) = delete;
    CaptureOwnerGuard& operator=(const CaptureOwnerGuard&) = delete;

private:
    const UvcDevice* owner_;
};

}  // namespace pc
}  // namespace zava
