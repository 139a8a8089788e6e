#include "app/AppDelegate.h"

// No pause latch yet: a paused track stays on display.
void AppDelegate::checkPauseRecommend() {}
