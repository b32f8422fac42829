#pragma once
// OwnNetwork: a network namespace of the test's own with loopback up and one veth pair whose
// two ends both live inside it, each with an address on one /24. Made with `ip netns`, so it
// needs root; removed with the object. The desktop tests run real daemons and servers there,
// away from the machine's own interfaces.
#include <string>

#include "support/RunCommand.hpp"  // the commands' names are made from our pid and the test's folder

class OwnNetwork {
 public:
  // name: the namespace's name; first/second: the veth ends' names and addresses.
  struct End {
    std::string device;
    std::string address;
  };
  OwnNetwork(std::string name, End first, End second);
  ~OwnNetwork();
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // False with the failing command and its output in why.
  bool make(std::string* why);
  const std::string& name() const { return name_; }

  // Moves the calling thread into the namespace (threads and sockets it makes afterwards live
  // there too) until leave(). False when the namespace cannot be entered.
  bool enter();
  void leave();

 private:
  std::string name_;
  End first_, second_;
  bool made_ = false;
  int home_ = -1;  // the namespace the thread came from, while entered
};
