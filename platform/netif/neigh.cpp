// Static neighbour entries (IP Helper's CreateIpNetEntry2) over rtnetlink.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <vector>

#include "platform/netif/netif.h"

namespace platform::netif {

// Sends one request over a socket opened just for this call, waits for the kernel's answer and
// turns its errno into a result code.
uint32_t AddNeighbor(uint32_t index, const IpAddress& addr, const std::vector<uint8_t>& mac) {
  if (addr.family != AF_INET && addr.family != AF_INET6) return kErrInvalidParameter;
  Interface itf;
  // Looked up first for its link-layer address, whose length `mac` must match; an unknown index
  // ends here.
  if (uint32_t rc = GetInterface(index, AF_UNSPEC, &itf)) return rc;
  // An interface without a link-layer address (a TUN) resolves no neighbours.
  if (itf.physical_address.empty() || mac.size() != itf.physical_address.size()) return kErrInvalidParameter;
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return CodeFromErrno(errno);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return CodeFromErrno(e);
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWNEIGH;
  // CREATE with REPLACE overwrites an existing entry for the address instead of failing. ACK makes
  // the kernel answer on success too; without it the receive below would wait for a reply that
  // never comes.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  nlh->nlmsg_seq = 1;
  auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
  nd->ndm_family = static_cast<uint8_t>(addr.family);
  nd->ndm_ifindex = static_cast<int>(index);
  nd->ndm_state = NUD_PERMANENT;
  nd->ndm_type = RTN_UNICAST;
  mnl_attr_put(nlh, NDA_DST, addr.Length(), addr.bytes.data());
  mnl_attr_put(nlh, NDA_LLADDR, mac.size(), mac.data());
  int err = 0;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    err = errno;
  } else {
    // The request has been sent, so its buffer can take the reply.
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      // Checks that the reply carries sequence 1 and this socket's port, and turns a kernel error
      // message into errno.
      err = errno;
    } else if (mnl_cb_run(buf.data(), n, 1, mnl_socket_get_portid(nl), nullptr, nullptr) < 0) {
      err = errno;
    }
  }
  mnl_socket_close(nl);
  return err ? CodeFromErrno(err) : kOk;
}

}  // namespace platform::netif
