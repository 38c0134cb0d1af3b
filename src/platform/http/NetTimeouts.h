#pragma once

namespace zava {
namespace pc {
namespace http {

// The cloud jobs' connect, answer and inactivity limits go through here, so tests can shorten them
// without touching the code under test. The scale is 1 unless a test sets it.
class NetTimeouts {
public:
    static int ms(int ms);
    static double scale();
    static void setScale(double scale);
};

}  // namespace http
}  // namespace pc
}  // namespace zava
