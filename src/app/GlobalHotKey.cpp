/*
 * Registers the hot key through the backend in two steps: the press handler first, then the key
 * itself. Each step has its own flag, so a failed registerHotKey can be repeated and resumes at
 * the step that failed.
 */
#include "app/GlobalHotKey.h"

#include "core/Log.h"
#include "x11/X11HotKeys.h"

GlobalHotKey::GlobalHotKey(IHotKeyBackend& backend) : backend_(backend) {}

void GlobalHotKey::registerHotKey() {
    if (registered_) return;
    if (!handlerInstalled_) {
        // The press is consumed even when nobody listens.
        const int status = backend_.installHandler([this] {
            if (onPress) onPress();
        });
        if (status != 0) {
            Log::info(QStringLiteral("[快捷键] 事件处理器安装失败（状态码 %1），快捷键不可用")
                          .arg(status));
            return;
        }
        // Stays set when the key registration below fails, so the next attempt does not install a
        // second handler.
        handlerInstalled_ = true;
    }
    const int status = backend_.registerHotKey();
    if (status != 0) {
        Log::info(
            QStringLiteral("[快捷键] Ctrl+Alt+Super+A 注册失败（状态码 %1），可能被其他应用占用")
                .arg(status));
        return;
    }
    registered_ = true;
}

void GlobalHotKey::unregisterHotKey() {
    if (!registered_) return;
    backend_.unregisterHotKey();
    registered_ = false;
}
