// SPDX-License-Identifier: MIT
// Everything brantle offers, in one include.
#pragma once

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/constants.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/error.hpp"
#include "brantle/listener.hpp"
#include "brantle/message.hpp"
#include "brantle/name_info.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/readiness.hpp"
#include "brantle/resolve.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"
