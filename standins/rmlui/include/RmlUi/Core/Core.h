#pragma once
#include "RmlUi/Core/Types.h"

namespace Rml {

class FileInterface;
class RenderInterface;
class SystemInterface;
class TextInputHandler;

void SetSystemInterface(SystemInterface* system_interface);
SystemInterface* GetSystemInterface();
void SetRenderInterface(RenderInterface* render_interface);
RenderInterface* GetRenderInterface();
void SetFileInterface(FileInterface* file_interface);
FileInterface* GetFileInterface();

// Needs a render interface (and a system interface, else a default one is used).
bool Initialise();
// Destroys every context and releases every geometry and texture through the
// render interface, and forgets the loaded fonts.
void Shutdown();

// A null render interface uses the global one.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface = nullptr,
                       TextInputHandler* text_input_handler = nullptr);
bool RemoveContext(const String& name);
Context* GetContext(const String& name);

// Registers a font face from memory (the bytes are copied). A fallback face
// supplies glyphs that the chosen face lacks.
bool LoadFontFace(Span<const byte> data, int face_index, const String& family, Style::FontStyle style,
                  Style::FontWeight weight = Style::FontWeight::Auto, bool fallback_face = false);

// Forgets the texture made from this source: the next use loads it again.
// A null interface means every render interface.
void ReleaseTexture(const String& source, RenderInterface* render_interface = nullptr);

}  // namespace Rml
