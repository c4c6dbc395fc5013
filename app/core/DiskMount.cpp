/*
 * Turns a refused unmount into the text shown to the user, picked by the failure's kind and
 * followed by the mount points already unmounted before the refusal.
 */
#include "DiskMount.h"

#include "DiskAccess.h"

#include "Localization.h"


namespace quorvik {

QString DiskMount::Failure::description() const
{
    QString text;
    switch (kind) {
    case Kind::busy:
        text = localized("디스크를 사용 중이라 마운트를 해제하지 못했습니다. 이 디스크의 파일을 연 앱을 닫고 다시 시도하세요. (%1)")
                   .arg(reason);
        break;
    case Kind::denied:
        text = DiskAccess::Failure::denied().description();
        break;
    case Kind::unavailable:
        // Returns at once, so no list of volumes follows.
        return localized("디스크를 찾을 수 없습니다. 다시 연결해 보세요.");
    }
    if (!unmounted.isEmpty())
        text += QLatin1Char(' ')
                + localized("이미 마운트를 해제한 볼륨: %1").arg(unmounted.join(QStringLiteral(", ")));
    return text;
}

} // namespace quorvik
