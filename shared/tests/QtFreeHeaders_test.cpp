// The units that the service and the setup use build without Qt: none of
// their headers may pull it in.
#include "rtl/Classes.h"
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "rtl/SysUtils.h"
#include "shared/Config.h"
#include "shared/DvRtti.h"
#include "shared/DvThread.h"
#include "shared/Exception.h"
#include "shared/GlobDefs.h"
#include "shared/MathX.h"
#include "shared/StateMachine.h"
#include "shared/Tools.h"

#if defined(QT_VERSION) || defined(QT_CORE_LIB_H) || defined(QOBJECT_H) || defined(QWIDGET_H)
#error "a header of the Qt-free units includes Qt"
#endif
