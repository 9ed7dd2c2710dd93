// Murelin as an app on a phone's home screen: the web app manifest, with a share target that
// sends a page from the phone's share sheet to the add form (GET /add?url=&title=&text=, which
// only fills the form), and its icons.
#include <cstdint>

#include "pages/handlers.h"
#include "pages/web_app_icons.h"
#include "web/responses.h"

namespace murelin::handlers {

Response handle_manifest() {
  Response response;
  response.content_type = "application/manifest+json";
  response.body =
      "{\n"
      "  \"name\": \"Murelin\",\n"
      "  \"short_name\": \"Murelin\",\n"
      "  \"description\": \"Your personal search engine\",\n"
      "  \"start_url\": \"/\",\n"
      "  \"scope\": \"/\",\n"
      "  \"display\": \"standalone\",\n"
      "  \"background_color\": \"#ffffff\",\n"
      "  \"theme_color\": \"#2e5e4e\",\n"
      "  \"icons\": [\n"
      "    {\"src\": \"/icon-192.png\", \"sizes\": \"192x192\", \"type\": \"image/png\"},\n"
      "    {\"src\": \"/icon-512.png\", \"sizes\": \"512x512\", \"type\": \"image/png\"}\n"
      "  ],\n"
      "  \"share_target\": {\n"
      "    \"action\": \"/add\",\n"
      "    \"method\": \"GET\",\n"
      "    \"params\": {\"title\": \"title\", \"text\": \"text\", \"url\": \"url\"}\n"
      "  }\n"
      "}\n";
  return response;
}

Response handle_icon(int size) {
  Response response;
  response.content_type = "image/png";
  response.body = size == 512 ? std::string(reinterpret_cast<const char*>(ICON_512), ICON_512_SIZE)
                              : std::string(reinterpret_cast<const char*>(ICON_192), ICON_192_SIZE);
  response.headers.set("Cache-Control", "max-age=86400");
  return response;
}

Response handle_favicon() {
  // An ICO file may hold a PNG image as it is: a 6-byte header (reserved, type 1, one image),
  // one 16-byte directory entry (192 x 192, 32 bits, the PNG's size and its offset 22).
  const auto size = static_cast<std::uint32_t>(ICON_192_SIZE);
  std::string ico = {0, 0, 1, 0, 1, 0};
  ico += {static_cast<char>(192), static_cast<char>(192), 0, 0, 1, 0, 32, 0};
  for (int shift = 0; shift < 32; shift += 8) ico += static_cast<char>((size >> shift) & 0xff);
  ico += {22, 0, 0, 0};
  ico.append(reinterpret_cast<const char*>(ICON_192), ICON_192_SIZE);
  Response response;
  response.content_type = "image/x-icon";
  response.body = std::move(ico);
  response.headers.set("Cache-Control", "max-age=86400");
  return response;
}

}  // namespace murelin::handlers
