#pragma once
// Time, translation, path joining and logging.
#include "RmlUi/Core/Types.h"

namespace Rml {

class SystemInterface {
 public:
  SystemInterface();
  virtual ~SystemInterface();

  // Seconds since the interface was made (steady clock).
  virtual double GetElapsedTime();
  // Copies the input; returns the number of substitutions made (0).
  virtual int TranslateString(String& translated, const String& input);
  // A path that starts with "/" is kept; any other is joined to the folder of
  // the document with "/": "panel.rml" + "theme.rcss" gives "/theme.rcss".
  virtual void JoinPath(String& translated_path, const String& document_path, const String& path);
  // Default: writes nothing and returns true.
  virtual bool LogMessage(Log::Type type, const String& message);
  virtual void SetMouseCursor(const String& cursor_name);
  virtual void SetClipboardText(const String& text);
  virtual void GetClipboardText(String& text);
  virtual void ActivateKeyboard(Vector2f caret_position, float line_height);
  virtual void DeactivateKeyboard();
};

}  // namespace Rml
