# The fleet's configuration (devices.h): --device options, the devices file, the SIGHUP diff. Its own
# small library so that the unit tests link it without the rest of the hub.
add_library(teskimgnet_hub_devices STATIC ${CMAKE_CURRENT_LIST_DIR}/devices.cpp)
target_include_directories(teskimgnet_hub_devices PUBLIC ${CMAKE_CURRENT_LIST_DIR})
