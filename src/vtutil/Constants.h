#pragma once

namespace vt {

/// Name of the product, of the launcher application and default window title.
inline constexpr const char* PRODUCT_NAME = "Vantorel";
/// An empty line of an information dialog.
inline constexpr const char* BLANK_TEXT = "";

/// Configuration keys of "vantorel.properties".
inline constexpr const char* KEY_BS_INSTANCE_SOCKET = "bs_instance_socket";
inline constexpr const char* KEY_VT_INSTANCE_SOCKET = "vt_instance_socket";
inline constexpr const char* KEY_AUTO_UPDATE = "auto_update";
inline constexpr const char* KEY_LOG_LEVEL = "log_level";
inline constexpr const char* KEY_LOG_FILE = "java.util.logging.FileHandler.pattern";
inline constexpr const char* KEY_UPDATE_SERVER = "update_server";

/// Defaults of those keys.
inline constexpr int DEFAULT_BS_INSTANCE_PORT = 47397;
inline constexpr int DEFAULT_VT_INSTANCE_PORT = 47391;
inline constexpr bool DEFAULT_AUTO_UPDATE = true;
inline constexpr int DEFAULT_LOG_LEVEL = 1;
inline constexpr const char* DEFAULT_LOG_FILE = "vantorel_log.log";

/// File name of the update descriptor on the update server.
inline constexpr const char* UPDATE_FILE_NAME = "vtupdate.info";
/// Suffix of a digest companion file.
inline constexpr const char* MD5_SUFFIX = ".MD5";

}
