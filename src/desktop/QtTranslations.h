#pragma once

// Qt's own texts (the buttons and labels of its standard dialogs) in the program's language,
// Chinese, from the translations the system ships (Debian: qt6-translations-l10n).
namespace QtTranslations {

// Installs them on the running application, once; false when the system has none.
bool install();

} // namespace QtTranslations
