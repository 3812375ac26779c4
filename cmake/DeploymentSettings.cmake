# Deployment settings, fixed at build time. The host reads no file, argument or
# environment variable of its own, so these are the whole of its configuration.
#
# The default profile runs everything on one machine: three storage nodes on
# loopback and the web app served by node 1 at /app. A production profile sets
# the same variables to https:// origins, e.g.
#   cmake -DVONDREL_NODE_ORIGINS="https://n1.example.net;https://n2.example.net;https://n3.example.net"
#         -DVONDREL_CHAT_HOST=https://chat.example.net

set(VONDREL_PRODUCT_NAME "Vondrel Doruvu Hub" CACHE STRING "Product name shown to the user")
set(VONDREL_VERSION "0.3.0" CACHE STRING "Application version reported to the page")
set(VONDREL_APP_ID "net.vondrel.DoruvuHub" CACHE STRING
    "Reverse-domain application identifier; names the per-user data folder")
set(VONDREL_NODE_ORIGINS "http://127.0.0.1:8401;http://127.0.0.1:8402;http://127.0.0.1:8403"
    CACHE STRING "Origins (scheme://host[:port]) of the three storage nodes, in order")
set(VONDREL_CHAT_HOST "http://127.0.0.1:8401" CACHE STRING
    "Origin of the web app: invite links point to it and the page may load images from it")
set(VONDREL_ASSET_ORIGIN "vondrel://localhost" CACHE INTERNAL
    "Origin the host serves the embedded interface from")

list(LENGTH VONDREL_NODE_ORIGINS _vondrel_node_count)
if(NOT _vondrel_node_count EQUAL 3)
  message(FATAL_ERROR "VONDREL_NODE_ORIGINS must list exactly three origins, got: ${VONDREL_NODE_ORIGINS}")
endif()
foreach(_origin IN LISTS VONDREL_NODE_ORIGINS ITEMS "${VONDREL_CHAT_HOST}")
  if(NOT _origin MATCHES "^https?://[^/?#]+$")
    message(FATAL_ERROR "'${_origin}' is not an origin of the form scheme://host[:port]")
  endif()
endforeach()

# The page's own content security policy. WebAssembly compilation (the Argon2
# module) needs 'wasm-unsafe-eval'; nothing else is evaluated from text.
list(JOIN VONDREL_NODE_ORIGINS " " _vondrel_nodes_spaced)
set(VONDREL_PAGE_CSP
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ${_vondrel_nodes_spaced}; img-src 'self' ${VONDREL_CHAT_HOST} data:")

# The client's node list, as the page's script literal.
set(VONDREL_NODES_JS "[")
set(_vondrel_index 0)
foreach(_origin IN LISTS VONDREL_NODE_ORIGINS)
  math(EXPR _vondrel_number "${_vondrel_index} + 1")
  if(_vondrel_index GREATER 0)
    string(APPEND VONDREL_NODES_JS ",")
  endif()
  string(APPEND VONDREL_NODES_JS "\n    { url: '${_origin}', name: 'Node ${_vondrel_number}' }")
  set(_vondrel_index ${_vondrel_number})
endforeach()
string(APPEND VONDREL_NODES_JS "\n  ]")

# The same settings for the scripts that run a local deployment (scripts/run.sh).
list(JOIN VONDREL_NODE_ORIGINS " " _vondrel_nodes_env)
file(WRITE ${CMAKE_BINARY_DIR}/deployment.env
     "VONDREL_APP_ID='${VONDREL_APP_ID}'\n"
     "VONDREL_ASSET_ORIGIN='${VONDREL_ASSET_ORIGIN}'\n"
     "VONDREL_NODE_ORIGINS='${_vondrel_nodes_env}'\n"
     "VONDREL_CHAT_HOST='${VONDREL_CHAT_HOST}'\n")
