#include "DiskMount.h"

#include <QCoreApplication>

namespace quorvik {

QString DiskMount::Failure::description() const
{
    if (kind == Kind::busy)
        return QCoreApplication::translate(
                   "DiskMount",
                   "디스크를 사용 중이라 마운트를 해제하지 못했습니다. 이 디스크의 파일을 연 앱을 닫고 다시 시도하세요. (%1)")
            .arg(reason);
    return QCoreApplication::translate("DiskMount", "디스크를 찾을 수 없습니다. 다시 연결해 보세요.");
}

} // namespace quorvik
